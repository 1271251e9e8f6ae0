// The transfer queue as the page keeps it: the list of transfers (the
// backend's snapshot, then one summary per change on "transfers://changed",
// merged by revision), the journal's health, the limits, and the conflict
// questions the transfers wait on. The file workspace's drops and the copies
// of opened files start here (installed as the starter of transferHook.js),
// each request as one batch that shares its answers to conflicts.
import { computed, effect, signal } from "@preact/signals";
import { invoke, listenAll } from "../lib/bridge.js";
import { batchOf, decisionsOf, FINISHED, isOwnCopy, mergeTransfer, sortTransfers, transferState } from "../lib/transfers.js";
import { t } from "../i18n/index.js";
import { hosts } from "./hosts.js";
import { settings } from "./settings.js";
import { pageTransferOptions, setTransferStarter, setTransferWaiter, transferEnded } from "./transferHook.js";
import { toastError } from "./ui.js";

export const transfers = signal({}); // id -> summary
export const journalProblem = signal(null); // what transfers_health last said is wrong with the journal
export const saveProblem = signal(null); // the last failed save ("transfers://persistence-error")
const HEALTH_RECHECK_MS = 15000;
export const limits = signal(null); // {globalConcurrency, hostConcurrency, bytesPerSecond, hostBytesPerSecond}
export const queueOpen = signal(false); // the queue panel of the file view is unfolded
export const postponed = signal({}); // id -> the question put off with the dialog's close

const gone = {}; // id -> revision of its removal
const seen = {}; // id -> order of first arrival
let arrivals = 0;
const presets = new Map(); // batch -> the action every question of the batch gets
const answered = new Map(); // id -> the question number answered
let ask = null; // (question) => Promise<{choices, all} | undefined>
let asking = false;
let started = null;

const note = (id) => {
  if (seen[id] === undefined) seen[id] = ++arrivals;
};

export function applyChange(payload) {
  if (payload?.id && !payload.removed) note(payload.id);
  const before = transfers.peek();
  const after = mergeTransfer(before, gone, payload);
  if (after === before) return;
  transfers.value = after;
  const now = after[payload.id];
  if (now && FINISHED.has(transferState(now))) {
    if (isOwnCopy(now)) queueMicrotask(() => forgetTransfer(now.id).catch(() => {}));
    else countSkips(now);
  }
  // Told once, when a transfer seen unfinished ends.
  const was = before[payload.id];
  if (was && now && !FINISHED.has(transferState(was)) && FINISHED.has(transferState(now))) transferEnded(now);
}

// The transfers the queue shows: not the page's own copies.
const shownTransfers = computed(() => Object.fromEntries(Object.entries(transfers.value).filter(([, s]) => !isOwnCopy(s))));

export const transferList = computed(() => sortTransfers(shownTransfers.value, seen));

// id -> {detailCount, skipped}: how many files of a finished folder transfer
// a decision skipped (its per-path results say; its file counts take them in).
export const skippedFiles = signal({});

function countSkips(s) {
  if (s.kind !== "dir" || !(s.detailCount > 0) || skippedFiles.peek()[s.id]?.detailCount === s.detailCount) return;
  skippedFiles.value = { ...skippedFiles.peek(), [s.id]: { detailCount: s.detailCount, skipped: null } };
  invoke("transfer_results", { transferId: s.id }).then(
    (rows) => {
      const skipped = (rows ?? []).filter((r) => r.outcome === "skipped").length;
      skippedFiles.value = { ...skippedFiles.peek(), [s.id]: { detailCount: s.detailCount, skipped } };
    },
    () => {},
  );
}

export const queueCounts = computed(() => {
  const counts = { active: 0, finished: 0, failed: 0, conflict: 0 };
  for (const s of Object.values(shownTransfers.value)) {
    const state = transferState(s);
    if (FINISHED.has(state)) counts.finished++;
    else counts.active++;
    if (state === "failed") counts.failed++;
    if (state === "conflict") counts.conflict++;
  }
  return counts;
});

// The questions waiting for the page, oldest first: transfers in the
// conflict state whose current question has not been answered.
export const questions = computed(() =>
  Object.values(transfers.value)
    .filter((s) => transferState(s) === "conflict" && answered.get(s.id) !== s.conflictRequest)
    .sort((a, b) => (seen[a.id] ?? 0) - (seen[b.id] ?? 0)),
);

const defaultAction = () => {
  const v = settings.value.fileTransfer?.overwrite;
  return v === "overwrite" || v === "skip" || v === "rename" ? v : null;
};

// ---- start-up ----

// Listens first, then reads the list, the health and the limits; installs
// the queue's starter and waiter. `askConflict(question)` shows a question
// and resolves with {choices: remotePath -> action, all: action | null}, or
// nothing when put off. Runs once.
export function initTransfers({ askConflict } = {}) {
  if (started) return started;
  ask = askConflict ?? null;
  started = (async () => {
    await listenAll({
      "transfers://changed": (e) => applyChange(e.payload),
      "transfers://persistence-error": (e) => {
        saveProblem.value = typeof e.payload === "string" ? e.payload : JSON.stringify(e.payload);
        refreshHealth();
      },
    });
    setTransferStarter(startBatch);
    setTransferWaiter(waitFor);
    const [list] = await Promise.all([invoke("transfers_snapshot").catch(() => []), refreshHealth()]);
    for (const s of list ?? []) applyChange(s);
    // A journal that is not well is asked about again until it is.
    setInterval(() => (journalProblem.peek() || saveProblem.peek()) && refreshHealth(), HEALTH_RECHECK_MS).unref?.();
    invoke("transfer_limits").then((l) => (limits.value = l), () => {});
    effect(() => {
      if (questions.value.length) settleQuestions();
    });
  })();
  return started;
}

// Reads the journal's health; a journal that is well again clears the last failed save.
export async function refreshHealth() {
  const health = await invoke("transfers_health").catch(() => journalProblem.peek());
  journalProblem.value = typeof health === "string" ? health : null;
  if (!journalProblem.value) saveProblem.value = null;
}

// ---- starting ----

let batchCounter = 0;
const newBatchId = () => `batch-${Date.now().toString(36)}-${(batchCounter++).toString(36)}${Math.random().toString(36).slice(2, 6)}`;

// One request of the file workspace ({sessionId, hostId, direction, items,
// conflict?}): every item through transfer_start, all in one batch. A
// request's `conflict` answers its questions without asking (the copy of an
// opened file replaces its scratch copy and, saved, the file on the host).
// Items that do not start are told; answers the ids of those that did.
export async function startBatch(request) {
  const batch = newBatchId();
  if (request.conflict) presets.set(batch, request.conflict);
  const host = hosts.value.find((h) => h.id === request.hostId);
  const ids = [];
  let firstError = null;
  for (const item of request.items) {
    try {
      const id = await invoke("transfer_start", {
        sessionId: request.sessionId,
        direction: request.direction,
        kind: item.kind ?? null,
        localPath: item.localPath,
        remotePath: item.remotePath,
        presentation: { hostId: request.hostId ?? null, hostName: host?.name ?? null, taskId: batch, options: pageTransferOptions(), ...(request.ownCopy ? { priority: "preview" } : {}) },
      });
      note(id);
      ids.push(id);
    } catch (err) {
      firstError ??= err;
      if (request.items.length > 1) toastError(err, t(request.direction === "upload" ? "transfers.upload_not_started" : "transfers.download_not_started", { path: item.localPath }));
    }
  }
  if (!ids.length && firstError) throw firstError;
  if (!request.ownCopy) queueOpen.value = true;
  return ids;
}

// Resolves when transfer `id` completes; rejects with its error when it
// fails or is cancelled, and when it is forgotten.
export function waitFor(id) {
  return new Promise((resolve, reject) => {
    let stop = null;
    const check = () => {
      const s = transfers.value[id];
      if (!s) {
        if (gone[id] === undefined) return false;
        reject({ code: "error.fallback", detail: "transfer was removed" });
        return true;
      }
      const state = transferState(s);
      if (state === "completed") resolve(s);
      else if (state === "failed" || state === "cancelled") reject({ code: "error.fallback", detail: s.error });
      else return false;
      return true;
    };
    stop = effect(() => {
      if (check()) queueMicrotask(() => stop?.());
    });
    // A transfer that ended before its summary arrived is read once.
    invoke("transfer_status", { transferId: id }).then(
      (st) => {
        if (!st || !st.done || transfers.peek()[id]) return;
        stop?.();
        if (st.error == null) resolve(st);
        else reject({ code: "error.fallback", detail: st.error });
      },
      () => {},
    );
  });
}

// ---- control ----

const act = (cmd) => (id) => invoke(cmd, { transferId: id });
export const pauseTransfer = act("transfer_pause");
export const resumeTransfer = act("transfer_resume");
export const cancelTransfer = act("transfer_cancel");
export const retryTransfer = act("transfer_retry");
export const transferResults = act("transfer_results");

export async function forgetTransfer(id) {
  const known = transfers.peek()[id];
  await invoke("transfer_forget", { transferId: id });
  if (known) applyChange({ id, revision: known.revision + 1, removed: true });
}

// Forgets every finished transfer; answers how many went.
export async function forgetFinished() {
  const done = Object.values(transfers.peek()).filter((s) => FINISHED.has(transferState(s)));
  let count = 0;
  for (const s of done) {
    try {
      await forgetTransfer(s.id);
      count++;
    } catch {}
  }
  return count;
}

export async function saveLimits(next) {
  limits.value = await invoke("transfer_limits", { limits: next });
  return limits.value;
}

// ---- conflicts ----

// Answers question `s` (its candidates' choices); `all` makes that action the
// answer of the batch's later questions too.
export async function answerQuestion(s, choices, all = null) {
  if (all) presets.set(batchOf(s), all);
  answered.set(s.id, s.conflictRequest);
  transfers.value = { ...transfers.peek() }; // the question leaves the list
  try {
    await invoke("transfer_resolve_conflicts", { transferId: s.id, request: s.conflictRequest, decisions: decisionsOf(s.needsConflicts, choices) });
  } catch (err) {
    // An expired question was replaced by a newer one, or the transfer
    // stopped. Any other refusal leaves the question to the queue row, so a
    // failing answer is not sent again and again.
    if (!/expired/.test(err?.detail ?? "")) {
      answered.delete(s.id);
      postponed.value = { ...postponed.peek(), [s.id]: s.conflictRequest };
      throw err;
    }
  }
}

// Shows a put-off question again.
export function reopenQuestion(id) {
  const rest = { ...postponed.peek() };
  delete rest[id];
  postponed.value = rest;
  settleQuestions();
}

// Answers the questions that have a preset answer, then asks the first one
// that has none (one dialog at a time).
async function settleQuestions() {
  const waiting = () => questions.peek().filter((s) => postponed.peek()[s.id] !== s.conflictRequest);
  for (const s of waiting()) {
    const preset = presets.get(batchOf(s)) ?? defaultAction();
    if (!preset) continue;
    const choices = Object.fromEntries(s.needsConflicts.map((c) => [c.remotePath, preset]));
    answerQuestion(s, choices).catch((err) => toastError(err, t("transfers.answer_failed")));
  }
  if (asking || !ask) return;
  const next = waiting().find((s) => !presets.has(batchOf(s)));
  if (!next) return;
  asking = true;
  try {
    const reply = await ask(next);
    const now = transfers.peek()[next.id];
    if (!reply) postponed.value = { ...postponed.peek(), [next.id]: next.conflictRequest };
    else if (now && now.conflictRequest === next.conflictRequest && transferState(now) === "conflict") await answerQuestion(next, reply.choices, reply.all);
  } catch (err) {
    toastError(err, t("transfers.answer_failed"));
  } finally {
    asking = false;
  }
  if (waiting().length) settleQuestions();
}

// Still waiting for an answer to exactly this question.
export const isOpenQuestion = (s) => {
  const now = transfers.value[s.id];
  return !!now && now.conflictRequest === s.conflictRequest && transferState(now) === "conflict" && answered.get(s.id) !== s.conflictRequest;
};
