// Folder compare and the sync rules as the page keeps them. The compare
// panel: the two roots, direction, mirror and exclusions, the scan's
// progress ("sync://progress"), the plan with its selection, and the apply
// with its per-path results (a plan is applied once; a refused apply needs
// a new compare). The rules: the backend's status of each rule
// (sync_rules_list, then one snapshot per run on "sync://rules"), the
// progress of a rule's run, and the commands that save, pause, resume,
// delete and rescan them and switch remote watching.
import { signal } from "@preact/signals";
import { invoke, listenAll } from "../lib/bridge.js";
import { defaultSelection, excludesProblem, parseExcludes, selectAction, toggleSelection } from "../lib/sync.js";
import { hosts } from "./hosts.js";
import { newOpId, workspaces } from "./files.js";
import { pageTransferOptions } from "./transferHook.js";
import { setSetting, settings } from "./settings.js";

export const filesMode = signal("files"); // what the file view shows: "files", "compare" or "rules"
export const compare = signal(null); // the compare panel (newCompare)
export const rules = signal({}); // rule id -> snapshot {rule, status, lastRun, results, error, remoteWatch}
export const rulesProblem = signal(null); // why the list cannot be read (the journal's error)
export const rulesLoaded = signal(false);
export const ruleProgress = signal({}); // rule id -> the last progress of its run
export const remoteWatch = signal(true);

const RULE_OP = "sync-rule:";
let started = null;

export function newCompare(from = {}) {
  return {
    hostId: null, sessionId: null, localPath: "", remotePath: "", direction: "upload", mirror: false, excludes: "",
    opId: null, running: false, progress: null, error: null,
    plan: null, selected: new Set(), planUsed: false, filter: "all", editing: false,
    applying: false, applyProgress: null, results: null, applyError: null,
    ...from,
  };
}

export function setCompare(change) {
  const old = compare.peek() ?? newCompare();
  compare.value = { ...old, ...(typeof change === "function" ? change(old) : change) };
}

function onProgress(p) {
  if (!p || typeof p.opId !== "string") return;
  if (p.opId.startsWith(RULE_OP)) {
    ruleProgress.value = { ...ruleProgress.peek(), [p.opId.slice(RULE_OP.length)]: p };
    return;
  }
  const c = compare.peek();
  if (!c || p.opId !== c.opId) return;
  if (p.phase === "apply") setCompare({ applyProgress: p });
  else setCompare({ progress: p });
}

export function applySnapshot(s) {
  const id = s?.rule?.id;
  if (!id) return;
  rules.value = { ...rules.peek(), [id]: s };
  const rest = { ...ruleProgress.peek() };
  delete rest[id];
  ruleProgress.value = rest;
}

// Listens first, then reads the rules and tells the backend the remote
// watching the settings ask for (it answers the same value when nothing
// changes). Runs once.
export function initSync() {
  if (started) return started;
  started = (async () => {
    await listenAll({
      "sync://rules": (e) => applySnapshot(e.payload),
      "sync://progress": (e) => onProgress(e.payload),
    });
    const wanted = settings.peek().fileTransfer?.remoteWatch !== false;
    remoteWatch.value = wanted;
    invoke("sync_remote_watch", { enabled: wanted }).then((v) => (remoteWatch.value = v !== false), () => {});
    await refreshRules();
  })();
  return started;
}

export async function refreshRules() {
  try {
    const list = await invoke("sync_rules_list");
    const next = {};
    for (const s of list ?? []) if (s?.rule?.id) next[s.rule.id] = s;
    rules.value = next;
    rulesProblem.value = null;
  } catch (err) {
    rulesProblem.value = err;
  } finally {
    rulesLoaded.value = true;
  }
}

// ---- compare ----

// Opens the compare panel on a host's two folders (the file panes' folders).
export function openCompare({ hostId, sessionId, localPath, remotePath }) {
  const old = compare.peek();
  const keep = old && old.hostId === hostId ? { excludes: old.excludes, direction: old.direction, mirror: old.mirror } : {};
  compare.value = newCompare({ hostId, sessionId, localPath, remotePath, ...keep });
  filesMode.value = "compare";
}

export function compareRequest(c, opId) {
  const host = hosts.peek().find((h) => h.id === c.hostId);
  return {
    opId,
    sessionId: c.sessionId,
    localPath: c.localPath,
    remotePath: c.remotePath,
    direction: c.direction,
    excludes: parseExcludes(c.excludes),
    mirror: !!c.mirror,
    presentation: { hostId: c.hostId ?? null, hostName: host?.name ?? null, taskId: opId, options: pageTransferOptions() },
  };
}

// Compares the panel's two folders; the plan arrives with its actionable
// copies selected. A page-side problem is answered as {code, detail} like the backend's.
export async function runCompare() {
  let c = compare.peek();
  if (!c || c.running || c.applying) return;
  // The host's file session may have been opened again since the panel opened.
  const w = workspaces.peek().find((x) => x.hostId === c.hostId);
  if (w?.status === "online" && w.sessionId && w.sessionId !== c.sessionId) {
    setCompare({ sessionId: w.sessionId });
    c = compare.peek();
  }
  const problem = excludesProblem(parseExcludes(c.excludes));
  if (problem) {
    setCompare({ error: { code: "error.fallback", detail: "too many or overly long exclusion patterns" } });
    return;
  }
  if (!c.sessionId) {
    setCompare({ error: { code: "sftp.ssh_session_not_found" } });
    return;
  }
  const opId = newOpId("compare");
  setCompare({ opId, running: true, editing: false, progress: null, error: null, plan: null, selected: new Set(), planUsed: false, results: null, applyError: null, applyProgress: null, filter: "all" });
  try {
    const plan = await invoke("sftp_compare_progress", { request: compareRequest(c, opId) });
    if (compare.peek()?.opId !== opId) return;
    setCompare({ running: false, plan, selected: defaultSelection(plan.changes ?? []) });
  } catch (err) {
    if (compare.peek()?.opId === opId) setCompare({ running: false, error: err });
  }
}

export function cancelCompare() {
  const c = compare.peek();
  if (c?.opId && (c.running || c.applying)) invoke("file_operation_cancel", { opId: c.opId }).catch(() => {});
}

export function toggleChange(path, on) {
  setCompare((c) => ({ selected: toggleSelection(c.plan?.changes ?? [], c.selected, path, on) }));
}

export function selectChanges(action, on) {
  setCompare((c) => ({ selected: selectAction(c.plan?.changes ?? [], c.selected, action, on) }));
}

// An apply that never reached the plan leaves it usable: the command not
// built yet, or an opId already running.
const untouched = (err) => /not available yet|operation already running/.test(err?.detail ?? String(err ?? ""));

// Applies the selection (deletes only with `allowDeletes`); answers the results.
export async function applySelection({ allowDeletes = false } = {}) {
  const c = compare.peek();
  if (!c?.plan || c.planUsed || c.applying || c.running) return null;
  const opId = newOpId("sync");
  setCompare({ opId, applying: true, applyProgress: null, applyError: null, results: null });
  try {
    const results = await invoke("sftp_sync", { opId, planId: c.plan.planId, selected: [...c.selected], allowDeletes: !!allowDeletes });
    setCompare({ applying: false, planUsed: true, results: results ?? [] });
    return results;
  } catch (err) {
    setCompare({ applying: false, planUsed: !untouched(err), applyError: err });
    throw err;
  }
}

// ---- rules ----

export async function saveRule(rule) {
  try {
    await invoke("sync_rule_save", { rule });
  } finally {
    await refreshRules();
  }
}

export const setRuleEnabled = (snapshot, enabled) => saveRule({ ...snapshot.rule, enabled });

export async function deleteRule(id) {
  try {
    await invoke("sync_rule_delete", { ruleId: id });
  } finally {
    await refreshRules();
  }
}

export async function rescanRule(id) {
  try {
    await invoke("sync_rule_scan", { ruleId: id });
  } finally {
    await refreshRules();
  }
}

export async function setRemoteWatch(enabled) {
  const now = await invoke("sync_remote_watch", { enabled: !!enabled });
  remoteWatch.value = now !== false;
  setSetting(["fileTransfer", "remoteWatch"], remoteWatch.value);
  await refreshRules();
  return remoteWatch.value;
}
