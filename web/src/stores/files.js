// The file workspaces: one per opened host, each with a local pane (this
// machine, the fs_* commands) and a remote pane (the host's SFTP, the sftp_*
// commands over the host's "file" session) side by side. A pane keeps its
// folder, listing, sort, hidden-files switch, selection, search and the
// long operation under way (delete with progress, search).
import { effect, signal } from "@preact/signals";
import { invoke, listen } from "../lib/bridge.js";
import { baseName, joinPath, parentPath, validEntryName } from "../lib/files.js";
import { t } from "../i18n/index.js";
import { onTransferEnded, startTransfers } from "./transferHook.js";
import { ensureOwnerSession, snapshots } from "./connections.js";
import { hosts } from "./hosts.js";
import { isSessionGone } from "../lib/errors.js";

export const workspaces = signal([]); // [{hostId, sessionId, status, error}]
export const activeWorkspace = signal(null); // host id
export const paneStates = signal({}); // `${hostId}:${side}` -> pane state

const SEARCH_LIMIT = 10000;
const HOME_LOOKUP_SECS = 10;

let opCounter = 0;
export const newOpId = (what) => `${what}-${Date.now().toString(36)}-${(opCounter++).toString(36)}${Math.random().toString(36).slice(2, 6)}`;

const paneKey = (hostId, side) => `${hostId}:${side}`;

export function newPane(side) {
  return { side, path: "", entries: [], loading: false, error: null, sortKey: "name", sortDesc: false, showHidden: false, selected: new Set(), anchor: null, filter: "", search: null, busy: null };
}

export function pane(hostId, side) {
  return paneStates.value[paneKey(hostId, side)] ?? newPane(side);
}

export function setPane(hostId, side, change) {
  const key = paneKey(hostId, side);
  const old = paneStates.value[key] ?? newPane(side);
  paneStates.value = { ...paneStates.value, [key]: { ...old, ...(typeof change === "function" ? change(old) : change) } };
}

function workspace(hostId) {
  return workspaces.value.find((w) => w.hostId === hostId) ?? null;
}

function setWorkspace(hostId, change) {
  workspaces.value = workspaces.value.map((w) => (w.hostId === hostId ? { ...w, ...change } : w));
}

// ---- the two sides' commands ----

const exists = (path) => invoke("editor_local_stat", { path }).then(() => true, () => false);

// The local side. fs_write_text and fs_rename replace what is there, so a new
// file or a rename first makes sure the name is free.
export const localSide = {
  home: () => invoke("fs_home"),
  list: (path) => invoke("fs_list", { path }),
  mkdir: (path) => invoke("fs_mkdir", { path }),
  async createFile(path) {
    if (await exists(path)) throw { code: "error.fallback", detail: `${path}: file already exists` };
    await invoke("fs_write_text", { path, content: "" });
  },
  async rename(oldPath, newPath) {
    if (oldPath !== newPath && (await exists(newPath))) throw { code: "error.fallback", detail: `${newPath}: already exists` };
    await invoke("fs_rename", { oldPath, newPath });
  },
  chmod: null,
  async remove(paths, opId, onProgress, cancelled) {
    for (const [i, path] of paths.entries()) {
      if (cancelled()) return;
      const stop = await listen(`fs-progress://${opId}-${i}`, (e) => onProgress(e.payload, i, paths.length));
      try {
        await invoke("fs_delete_with_progress", { opId: `${opId}-${i}`, path });
      } catch (err) {
        if (err?.detail === "cancelled") return;
        throw err;
      } finally {
        stop().catch(() => {});
      }
    }
  },
  cancel: (opId, index) => invoke("fsop_cancel", { opId: `${opId}-${index ?? 0}` }),
  // fs_walk lists the files below a folder (no folders); the names are matched here.
  async search(root, query, showHidden) {
    const needle = query.toLowerCase();
    const files = await invoke("fs_walk", { root, maxDepth: 8 });
    const hidden = (p) => p.slice(root.length).split("/").some((part) => part.startsWith("."));
    const entries = files.filter((e) => e.name.toLowerCase().includes(needle) && (showHidden || !hidden(e.path)));
    return { entries: entries.slice(0, SEARCH_LIMIT), errors: [], scanned: files.length, truncated: entries.length > SEARCH_LIMIT, cancelled: false };
  },
};

export function remoteSide(sessionId) {
  return {
    async home() {
      const r = await invoke("ssh_exec", { sessionId, command: "printf '%s' \"$HOME\"", timeoutSecs: HOME_LOOKUP_SECS }).catch(() => null);
      return r && r.exitCode === 0 && r.stdout.startsWith("/") ? r.stdout : "/";
    },
    list: (path) => invoke("sftp_list", { sessionId, path }),
    mkdir: (path) => invoke("sftp_mkdir", { sessionId, path }),
    createFile: (path) => invoke("sftp_create_file", { sessionId, path }),
    rename: (oldPath, newPath) => invoke("sftp_rename", { sessionId, oldPath, newPath }),
    chmod: (path, mode) => invoke("sftp_chmod", { sessionId, path, mode }),
    async remove(paths, opId, onProgress) {
      const stop = await listen(`fs-progress://${opId}`, (e) => onProgress(e.payload, 0, 1));
      try {
        await invoke("sftp_delete_many_with_progress", { opId, sessionId, paths });
      } finally {
        stop().catch(() => {});
      }
    },
    cancel: (opId) => invoke("fsop_cancel", { opId }),
    async search(root, query, showHidden, opId, onProgress) {
      const stop = await listen(`file-search://${opId}`, (e) => onProgress(e.payload));
      try {
        return await invoke("sftp_search", { opId, sessionId, root, query, showHidden });
      } finally {
        stop().catch(() => {});
      }
    },
    cancelSearch: (opId) => invoke("file_operation_cancel", { opId }),
  };
}

export function sideOf(hostId, side) {
  if (side === "local") return localSide;
  const w = workspace(hostId);
  if (!w?.sessionId) throw { code: "ssh.connect_failed_or_timeout" };
  return remoteSide(w.sessionId);
}

// The host's file session asked for again (after a dropped connection the
// backend opens a new one, or says why it cannot), and taken by its workspace.
export async function renewFileSession(hostId) {
  const host = hosts.peek().find((h) => h.id === hostId);
  if (!host) throw { code: "ssh.host_config_missing" };
  const sessionId = await ensureOwnerSession(host, "file");
  setWorkspace(hostId, { sessionId, status: "online", error: null });
  return sessionId;
}

// Runs `fn(side)`; on the remote side, a file session found gone is renewed
// and `fn` tried once more on the new one.
async function onSide(hostId, side, fn) {
  try {
    return await fn(sideOf(hostId, side));
  } catch (err) {
    if (side !== "remote" || !isSessionGone(err)) throw err;
    await renewFileSession(hostId);
    return fn(sideOf(hostId, side));
  }
}

// Whether the workspace's file session is no longer the host's published one
// (its connection dropped, and a new one is not taken yet).
export function fileSessionLost(hostId, all = snapshots.value) {
  const w = workspace(hostId);
  const slot = all[hostId]?.file;
  return w?.status === "online" && !!slot && slot.sessionId !== w.sessionId;
}

// ---- workspaces ----

// A host's file session opened again after its connection dropped (the sshd
// restarted, the network came back) has a new id: an online workspace
// follows the host's published file session and lists its remote folder again.
export function followFileSessions(all) {
  for (const w of workspaces.peek()) {
    const slot = all[w.hostId]?.file;
    if (w.status !== "online" || slot?.status !== "online" || !slot.sessionId || slot.sessionId === w.sessionId) continue;
    setWorkspace(w.hostId, { sessionId: slot.sessionId });
    if (paneStates.peek()[paneKey(w.hostId, "remote")]?.path) queueMicrotask(() => refresh(w.hostId, "remote"));
  }
}

let following = null;
const followSessions = () => (following ??= effect(() => followFileSessions(snapshots.value)));

// Opens (or shows) the workspace of `host`: asks for the host's "file"
// session, then lists the local home folder and the remote home folder.
export async function openWorkspace(host) {
  followSessions();
  activeWorkspace.value = host.id;
  if (workspace(host.id)?.status === "online") return;
  if (!workspace(host.id)) workspaces.value = [...workspaces.value, { hostId: host.id, sessionId: null, status: "connecting", error: null }];
  else setWorkspace(host.id, { status: "connecting", error: null });
  if (!pane(host.id, "local").path) localSide.home().then((home) => navigate(host.id, "local", home), () => navigate(host.id, "local", "/"));
  try {
    const sessionId = await ensureOwnerSession(host, "file");
    setWorkspace(host.id, { sessionId, status: "online", error: null });
    const start = pane(host.id, "remote").path || (await remoteSide(sessionId).home());
    await navigate(host.id, "remote", start);
  } catch (err) {
    setWorkspace(host.id, { status: "error", error: err });
  }
}

export function closeWorkspace(hostId) {
  workspaces.value = workspaces.value.filter((w) => w.hostId !== hostId);
  const rest = { ...paneStates.value };
  delete rest[paneKey(hostId, "local")];
  delete rest[paneKey(hostId, "remote")];
  paneStates.value = rest;
  if (activeWorkspace.value === hostId) activeWorkspace.value = workspaces.value[0]?.hostId ?? null;
}

// Lists `path` in a pane; the selection is kept for names still there.
export async function navigate(hostId, side, path) {
  const before = pane(hostId, side);
  const same = before.path === path;
  setPane(hostId, side, { path, loading: true, error: null, search: null, ...(same ? {} : { selected: new Set(), anchor: null, filter: "" }) });
  try {
    const entries = await onSide(hostId, side, (src) => src.list(path));
    if (pane(hostId, side).path !== path) return;
    setPane(hostId, side, (p) => ({ entries, loading: false, selected: new Set([...p.selected].filter((x) => entries.some((e) => e.path === x))) }));
  } catch (err) {
    if (pane(hostId, side).path !== path) return;
    setPane(hostId, side, { entries: [], loading: false, error: err });
  }
}

export const refresh = (hostId, side) => navigate(hostId, side, pane(hostId, side).path);
export const goUp = (hostId, side) => navigate(hostId, side, parentPath(pane(hostId, side).path));

function checkedName(name) {
  const n = String(name ?? "").trim();
  if (!validEntryName(n)) throw { code: "error.fallback", detail: t("files.bad_name") };
  return n;
}

export async function createFolder(hostId, side, name) {
  const path = joinPath(pane(hostId, side).path, checkedName(name));
  await sideOf(hostId, side).mkdir(path);
  await refresh(hostId, side);
  return path;
}

export async function createFile(hostId, side, name) {
  const path = joinPath(pane(hostId, side).path, checkedName(name));
  await sideOf(hostId, side).createFile(path);
  await refresh(hostId, side);
  return path;
}

export async function renameEntry(hostId, side, entry, name) {
  const path = joinPath(parentPath(entry.path), checkedName(name));
  if (path === entry.path) return path;
  await sideOf(hostId, side).rename(entry.path, path);
  await refresh(hostId, side);
  return path;
}

export async function chmodEntries(hostId, paths, mode) {
  const remote = sideOf(hostId, "remote");
  for (const path of paths) await remote.chmod(path, mode);
  await refresh(hostId, "remote");
}

// Deletes `paths` with progress in the pane's busy line; a cancel stops
// before the next entry. Answers {cancelled}.
export async function deleteEntries(hostId, side, paths) {
  const opId = newOpId("delete");
  const src = sideOf(hostId, side);
  let cancelled = false;
  setPane(hostId, side, { busy: { kind: "delete", opId, index: 0, completed: 0, total: 0, currentPath: paths[0] ?? "", count: paths.length, cancel: null } });
  const cancel = () => {
    cancelled = true;
    const b = pane(hostId, side).busy;
    src.cancel(opId, b?.index).catch(() => {});
  };
  setPane(hostId, side, (p) => ({ busy: { ...p.busy, cancel } }));
  try {
    await src.remove(
      paths,
      opId,
      (progress, index) => {
        if (progress?.cancelled) cancelled = true;
        setPane(hostId, side, (p) => (p.busy?.opId === opId ? { busy: { ...p.busy, index, completed: progress.completed, total: progress.total, currentPath: progress.currentPath } } : {}));
      },
      () => cancelled,
    );
  } finally {
    setPane(hostId, side, { busy: null, selected: new Set(), anchor: null });
    await refresh(hostId, side);
  }
  return { cancelled };
}

// Searches the pane's folder tree for names containing `query`; the results
// replace the listing until the search is closed.
export async function searchPane(hostId, side, query) {
  const p = pane(hostId, side);
  const root = p.path;
  const opId = newOpId("search");
  const src = sideOf(hostId, side);
  setPane(hostId, side, { search: { query, root, opId, running: true, scanned: 0, found: 0, currentPath: root, result: null, error: null } });
  const same = () => pane(hostId, side).search?.opId === opId;
  try {
    const result = await src.search(root, query, p.showHidden, opId, (progress) => {
      if (same()) setPane(hostId, side, (q) => ({ search: { ...q.search, scanned: progress.scanned, found: progress.found, currentPath: progress.currentPath } }));
    });
    if (same()) setPane(hostId, side, (q) => ({ search: { ...q.search, running: false, result, scanned: result.scanned, found: result.entries.length } }));
    return result;
  } catch (err) {
    if (same()) setPane(hostId, side, (q) => ({ search: { ...q.search, running: false, error: err } }));
    throw err;
  }
}

export function stopSearch(hostId, side) {
  const s = pane(hostId, side).search;
  if (s?.running) sideOf(hostId, side).cancelSearch?.(s.opId).catch(() => {});
}

export function closeSearch(hostId, side) {
  stopSearch(hostId, side);
  setPane(hostId, side, { search: null });
}

// The transfers a drop (or a menu's upload/download) asks for: the dragged
// entries of one pane into a folder of the other.
export function transferRequest(hostId, fromSide, entries, targetDir) {
  const w = workspace(hostId);
  const direction = fromSide === "local" ? "upload" : "download";
  const items = entries.map((e) => {
    const target = joinPath(targetDir, baseName(e.path));
    const kind = e.kind === "dir" ? "dir" : "file";
    return direction === "upload" ? { localPath: e.path, remotePath: target, kind } : { localPath: target, remotePath: e.path, kind };
  });
  return { hostId, sessionId: w?.sessionId ?? null, direction, items };
}

// A pane that shows the folder a transfer wrote into lists it again.
onTransferEnded((s) => {
  const side = s.direction === "upload" ? "remote" : "local";
  const folder = parentPath(s.direction === "upload" ? s.remotePath : s.localPath);
  for (const w of workspaces.peek()) {
    if (side === "remote" && w.hostId !== s.hostId) continue;
    const p = pane(w.hostId, side);
    if (p.path === folder && !p.loading) refresh(w.hostId, side);
  }
});

export function transferEntries(hostId, fromSide, entries, targetDir) {
  return startTransfers(transferRequest(hostId, fromSide, entries, targetDir));
}
