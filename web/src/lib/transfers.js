// The transfer list's rules, without the DOM or the bridge: how summaries and
// removals merge by revision, what state a summary's flags describe, the
// order of the list, and how one choice becomes the decisions of a conflict
// question.

// Merges one "transfers://changed" payload (a summary, or {id, revision,
// removed: true}) into `list` (id -> summary). `gone` (id -> revision of its
// removal) keeps removals, so a summary older than the removal that a
// snapshot still carries does not bring the transfer back. Answers the new
// list, or `list` itself when nothing changed.
export function mergeTransfer(list, gone, payload) {
  if (!payload || typeof payload.id !== "string") return list;
  const { id } = payload;
  const revision = Number(payload.revision ?? 0);
  const known = list[id];
  if (payload.removed) {
    gone[id] = Math.max(gone[id] ?? 0, revision);
    if (!known || known.revision > revision) return list;
    const rest = { ...list };
    delete rest[id];
    return rest;
  }
  if (gone[id] !== undefined && revision <= gone[id]) return list;
  if (known && known.revision >= revision) return list;
  return { ...list, [id]: payload };
}

// The name a row shows: the target's (a "keep both" answer gave it a new
// name; the summary's fileName is the source's).
export function transferName(s) {
  const target = s.direction === "upload" ? s.remotePath : s.localPath;
  const name = String(target ?? "").replace(/[/\\]+$/, "").split(/[/\\]/).pop();
  return name || s.fileName;
}

// A copy the page makes for itself (the scratch copy of a previewed or edited
// file, and its way back): run in the preview slot, never a row of the queue.
export const isOwnCopy = (s) => s.priority === "preview";

// A stop that the backend recorded as the error text of a cancel.
export const isCancelText = (text) => typeof text === "string" && /(^|: )cancelled$/.test(text);

// The state a summary's flags describe: "conflict" (waits for the page's
// answer), "queued", "running", "paused", "waiting" (for its connection),
// "completed", "failed", "cancelled" or "idle".
export function transferState(s) {
  if (s.running) {
    if (s.stage === "awaiting-conflicts" && Array.isArray(s.needsConflicts) && s.needsConflicts.length) return "conflict";
    return s.queued ? "queued" : "running";
  }
  if (s.done) return s.error == null ? "completed" : isCancelText(s.error) ? "cancelled" : "failed";
  if (s.paused) return "paused";
  if (s.waitingForConnection) return "waiting";
  return "idle";
}

export const FINISHED = new Set(["completed", "failed", "cancelled"]);

// What the row's buttons may do in each state.
export function allowedActions(state) {
  return {
    pause: ["running", "queued", "conflict", "waiting", "idle"].includes(state),
    resume: state === "paused" || state === "idle",
    cancel: !FINISHED.has(state),
    retry: state === "failed" || state === "cancelled" || state === "waiting",
    forget: !["running", "queued", "conflict"].includes(state),
  };
}

// The share done, 0 to 1, or null while the size is unknown. A folder with
// its file counts but no byte total counts files.
export function progressOf(s) {
  if (s.total > 0) return Math.min(1, s.transferred / s.total);
  if (s.totalFiles > 0) return Math.min(1, s.completedFiles / s.totalFiles);
  return transferState(s) === "completed" ? 1 : null;
}

const RANK = { conflict: 0, running: 1, queued: 2, waiting: 3, paused: 4, idle: 5, failed: 6, cancelled: 7, completed: 7 };

// Unfinished transfers first (a question first of all), then the finished
// ones; within each, the newest first (`seen`: id -> order of first arrival).
export function sortTransfers(list, seen) {
  return Object.values(list)
    .map((s) => ({ s, rank: RANK[transferState(s)], at: seen[s.id] ?? 0 }))
    .sort((a, b) => a.rank - b.rank || b.at - a.at)
    .map((x) => x.s);
}

// The batch a transfer belongs to: the page's task id, which a folder
// transfer keeps as its conflict group.
export const batchOf = (s) => s.conflictGroup ?? s.taskId ?? s.id;

// One decision for one candidate: "overwrite", "skip" or "rename". A rename
// names the target it starts from (a download's local path; an upload's
// new remote name is chosen beside its target by the backend).
export function decisionOf(action, candidate) {
  if (action === "rename") return { action, localPath: candidate.localPath };
  return { action };
}

// The decisions of a question whose candidates got `choices` (remotePath ->
// action), keyed as the backend reads them: by the candidate's remote path.
export function decisionsOf(candidates, choices) {
  const out = {};
  for (const c of candidates) out[c.remotePath] = decisionOf(choices[c.remotePath] ?? "overwrite", c);
  return out;
}

// Bytes per second from the limits form's KiB/s (empty or 0: no limit).
export function rateFromKib(value) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? Math.round(n * 1024) : 0;
}

export const kibFromRate = (bytes) => (bytes > 0 ? Math.round(bytes / 1024) : 0);
