// Folder compare and sync rules, the parts without state: which changes of a
// plan can be applied, the selection rules that keep a plan applicable
// (a new file needs its new folder, a folder's delete needs its contents'
// deletes), exclusion lists, and the rule records the page makes.

// The actions the apply carries out; the others are shown, never selected.
export const ACTIONABLE = new Set(["new", "mkdir", "changed", "delete"]);
export const ACTIONS = ["new", "mkdir", "changed", "delete", "blocked", "skipped", "unchanged"];
export const MAX_EXCLUDES = 200;
export const MAX_EXCLUDE_BYTES = 512;
export const RULE_LIMITS = { minInterval: 2, maxInterval: 3600 };

export const isActionable = (c) => ACTIONABLE.has(c?.action);

// One pattern a line; blank lines are dropped, the rest kept as typed.
export function parseExcludes(text) {
  return String(text ?? "")
    .split(/\r?\n/)
    .filter((line) => line.trim() !== "");
}

const bytes = (s) => new TextEncoder().encode(s).length;

// A text key when the list cannot be sent (the backend refuses it too).
export function excludesProblem(list) {
  if (list.length > MAX_EXCLUDES || list.some((p) => bytes(p) > MAX_EXCLUDE_BYTES)) return "sync.bad_excludes";
  return null;
}

const ancestors = (path) => {
  const out = [];
  for (let i = path.indexOf("/"); i > 0; i = path.indexOf("/", i + 1)) out.push(path.slice(0, i));
  return out;
};
const isBelow = (path, dir) => path.startsWith(dir + "/");

// What a fresh plan starts with: every copy and folder, no delete (deletes
// are chosen one by one, or all at once with the filter's button).
export function defaultSelection(changes) {
  return new Set(changes.filter((c) => isActionable(c) && c.action !== "delete").map((c) => c.path));
}

// The selection after `path` is switched on or off. Switching on a copy
// also selects the new folders above it; switching off a new folder drops
// the copies below it. Switching on a folder's delete also selects the
// deletes below it (a folder is removed only once empty); switching off a
// delete drops the deletes of the folders above it.
export function toggleSelection(changes, selected, path, on) {
  const byPath = new Map(changes.map((c) => [c.path, c]));
  const change = byPath.get(path);
  const next = new Set(selected);
  if (!isActionable(change)) return next;
  if (change.action === "delete") {
    if (on) {
      next.add(path);
      for (const c of changes) if (c.action === "delete" && isBelow(c.path, path)) next.add(c.path);
    } else {
      next.delete(path);
      for (const a of ancestors(path)) if (byPath.get(a)?.action === "delete") next.delete(a);
    }
    return next;
  }
  if (on) {
    next.add(path);
    for (const a of ancestors(path)) if (byPath.get(a)?.action === "mkdir") next.add(a);
  } else {
    next.delete(path);
    if (change.action === "mkdir") for (const c of changes) if (c.action !== "delete" && isBelow(c.path, path)) next.delete(c.path);
  }
  return next;
}

// Every actionable change of one action (or of all) switched on or off, with the same rules.
export function selectAction(changes, selected, action, on) {
  let next = new Set(selected);
  for (const c of changes) if (isActionable(c) && (action === "all" || c.action === action)) next = toggleSelection(changes, next, c.path, on);
  return next;
}

export function planCounts(changes) {
  const counts = Object.fromEntries(ACTIONS.map((a) => [a, 0]));
  for (const c of changes) counts[c.action] = (counts[c.action] ?? 0) + 1;
  return counts;
}

// {count, bytes (of the files to copy), deletes} of the selection.
export function selectionSummary(changes, selected) {
  let count = 0;
  let size = 0;
  let deletes = 0;
  for (const c of changes) {
    if (!selected.has(c.path)) continue;
    count++;
    if (c.action === "delete") deletes++;
    else if (!c.directory) size += c.size;
  }
  return { count, bytes: size, deletes };
}

let ruleCounter = 0;
export const newRuleId = () => `rule-${Date.now().toString(36)}-${(ruleCounter++).toString(36)}${Math.random().toString(36).slice(2, 6)}`;

// A new rule's record, every field present (the backend reads all twelve).
export function ruleDraft(from = {}) {
  return {
    id: newRuleId(),
    name: "",
    hostId: "",
    hostName: "",
    localPath: "",
    remotePath: "",
    mode: "both",
    excludes: [],
    intervalSeconds: 60,
    enabled: true,
    propagateDeletes: false,
    conflictPolicy: "manual",
    ...from,
  };
}

// The failed paths of a rule's last runs: its conflicts and failures.
export const ruleConflicts = (snapshot) => (snapshot?.results ?? []).filter((r) => r.outcome === "failed");

// Rules in the order the list shows them: by name, then id.
export const sortRules = (map) =>
  Object.values(map).sort((a, b) => a.rule.name.localeCompare(b.rule.name) || (a.rule.id < b.rule.id ? -1 : a.rule.id > b.rule.id ? 1 : 0));

// The label of a status (the backend's word), and whether it is under way.
export const RULE_STATUSES = ["waiting", "paused", "pausing", "resuming", "scanning", "syncing", "watching", "conflict", "error"];
export const ruleBusy = (status) => status === "scanning" || status === "syncing" || status === "pausing" || status === "resuming";
