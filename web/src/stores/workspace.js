// The terminal workspace: tabs, their split panes, and what each pane shows
// (a local shell, an SSH shell or a serial port). The wanted SSH panes and
// the workspace document go to the backend with connection_panes, so a page
// reload (or a crashed page) finds its tabs and re-attaches to the running
// terminals instead of starting new ones.
import { effect, signal } from "@preact/signals";
import { invoke } from "../lib/bridge.js";
import { t } from "../i18n/index.js";
import { allHosts } from "./hosts.js";
import { snapshots, wantHost } from "./connections.js";
import { settings } from "./settings.js";
import { addTab, closeTab, leaf, panesOf, removeFromLayout, replacePane, restoreWorkspace, splitLayout, workspaceDocument } from "./layout.js";

export const tabs = signal([]);
export const panes = signal({}); // pane id -> {id, kind, backendId, hostId, title, shell, status, error}
export const activeTab = signal(null);
export const activePane = signal(null);
export const view = signal("connections"); // the main view shown

const SUPERSEDED = "ssh.connection_superseded";
const PANE_WAIT_TRIES = 20;

let counter = 0;
const newPaneId = (kind) => `${kind}-${Date.now().toString(36)}-${(counter++).toString(36)}${Math.random().toString(36).slice(2, 6)}`;

export function updatePane(id, change) {
  const p = panes.value[id];
  if (!p) return;
  panes.value = { ...panes.value, [id]: { ...p, ...change } };
}

// The wanted SSH panes with the profiles of their hosts, and the workspace document.
export function declarePanes() {
  const wanted = Object.values(panes.value).filter((p) => p.kind === "ssh" && p.wanted !== false);
  const named = new Set(wanted.map((p) => p.hostId));
  const specs = wanted.map((p) => ({ id: p.id, hostId: p.hostId, cols: p.cols ?? 80, rows: p.rows ?? 24 }));
  const workspace = workspaceDocument(tabs.value, panes.value, activeTab.value);
  return invoke("connection_panes", { panes: specs, hosts: allHosts.value.filter((h) => named.has(h.id)), workspace });
}

let saveTimer = null;
function persist() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => declarePanes().catch((err) => console.error("workspace", err)), 150);
}

function showTab(id, pane) {
  activeTab.value = id;
  activePane.value = pane ?? panesOf(tabs.value.find((tab) => tab.id === id)?.layout)[0] ?? null;
  view.value = "terminals";
}

export function selectTab(id) {
  showTab(id);
  persist();
}

function putTab(title, paneId) {
  const tab = { id: newPaneId("tab"), title, layout: leaf(paneId) };
  tabs.value = addTab(tabs.value, tab, settings.value.workspace.newTabPosition, activeTab.value);
  showTab(tab.id, paneId);
  return tab;
}

// A new local shell: a pane whose pty the terminal view starts when it has its size.
export function openLocalTab(shell) {
  const id = newPaneId("local");
  const chosen = shell || settings.value.terminal.defaultShell || "bash";
  panes.value = { ...panes.value, [id]: { id, kind: "local", shell: chosen, backendId: null, title: t("terminal.local_title"), status: "starting" } };
  putTab(t("terminal.local_title"), id);
  persist();
  return id;
}

export function openSerialTab(serialId, path) {
  const id = newPaneId("serial");
  panes.value = { ...panes.value, [id]: { id, kind: "serial", backendId: serialId, title: path, status: "online" } };
  putTab(path, id);
  persist();
  return id;
}

// A new SSH tab on `host`: the pane is declared, then its channel awaited.
export function openSshTab(host) {
  const id = newPaneId("ssh");
  const title = host.name || host.host;
  panes.value = { ...panes.value, [id]: { id, kind: "ssh", hostId: host.id, backendId: null, title, status: "connecting" } };
  putTab(title, id);
  connectPane(id).catch(() => {});
  return id;
}

// Declares the pane and waits until its channel runs; asked again while later
// changes of the host supersede the wait and the pane is still wanted.
export async function connectPane(id) {
  updatePane(id, { status: "connecting", error: null });
  wantHost(panes.value[id]?.hostId);
  await declarePanes();
  const pane = panes.value[id];
  for (let i = 0; ; i++) {
    try {
      const snap = await invoke("connection_pane", { paneId: id, hostId: pane.hostId });
      const state = snap.panes.find((p) => p.id === id);
      if (state?.status === "online" && state.backendId) {
        updatePane(id, { status: "online", backendId: state.backendId, error: null });
        persist();
        return state.backendId;
      }
      throw state?.error ?? snap.terminal?.error ?? { code: "ssh.connect_failed_or_timeout" };
    } catch (err) {
      if (err?.code === SUPERSEDED && panes.value[id] && i < PANE_WAIT_TRIES) continue;
      if (panes.value[id]) updatePane(id, { status: "error", error: err });
      throw err;
    }
  }
}

// The backend opens a new channel for a wanted pane whose channel went with
// its connection (a dropped connection that came back, a host whose
// connections were rebuilt): an SSH pane follows the channel its host
// publishes for it. A pane whose shell ended by itself stays ended.
export function followPaneChannels(all) {
  for (const p of Object.values(panes.peek())) {
    if (p.kind !== "ssh" || p.status === "connecting" || !p.backendId) continue;
    const state = all[p.hostId]?.panes?.find((x) => x.id === p.id);
    if (state?.status === "online" && state.backendId && state.backendId !== p.backendId) updatePane(p.id, { backendId: state.backendId, status: "online", error: null, exitCode: null });
  }
}
effect(() => followPaneChannels(snapshots.value));

// A new shell on the host in the place of an SSH pane whose shell ended, whose
// connection dropped or that could not connect. The pane takes a new id (the
// backend keeps an ended pane under its old id as it ended, and a pane that
// is declared anew wakes the host's supervisor at once); `moved(newId)` runs
// first, so the pane's terminal can go with it. Answers the new id.
export function reconnectPane(id, moved = () => {}) {
  const old = panes.value[id];
  if (old?.kind !== "ssh") return null;
  const next = newPaneId("ssh");
  moved(next);
  const rest = { ...panes.value };
  delete rest[id];
  panes.value = { ...rest, [next]: { id: next, kind: "ssh", hostId: old.hostId, backendId: null, title: old.title, status: "connecting", cols: old.cols, rows: old.rows } };
  tabs.value = tabs.value.map((tab) => (panesOf(tab.layout).includes(id) ? { ...tab, layout: replacePane(tab.layout, id, next) } : tab));
  if (activePane.value === id) activePane.value = next;
  connectPane(next).catch(() => {});
  return next;
}

// Splits the active pane: the new pane is a local shell, or another shell on
// the same SSH host.
export function splitActive(dir) {
  const tab = tabs.value.find((x) => x.id === activeTab.value);
  if (!tab) return null;
  const from = panes.value[activePane.value] ?? panes.value[panesOf(tab.layout)[0]];
  const id = newPaneId(from?.kind === "ssh" ? "ssh" : "local");
  if (from?.kind === "ssh") panes.value = { ...panes.value, [id]: { id, kind: "ssh", hostId: from.hostId, backendId: null, title: from.title, status: "connecting" } };
  else panes.value = { ...panes.value, [id]: { id, kind: "local", shell: from?.shell || settings.value.terminal.defaultShell || "bash", backendId: null, title: t("terminal.local_title"), status: "starting" } };
  tabs.value = tabs.value.map((x) => (x.id === tab.id ? { ...x, layout: splitLayout(x.layout, from?.id ?? panesOf(x.layout)[0], dir, id) } : x));
  activePane.value = id;
  if (panes.value[id].kind === "ssh") connectPane(id).catch(() => {});
  else persist();
  return id;
}

// Ends what a pane shows and drops it.
async function endPane(p) {
  if (!p) return;
  if (p.kind === "local" && p.backendId) await invoke("pty_kill", { ptyId: p.backendId }).catch(() => {});
  if (p.kind === "serial" && p.backendId) await invoke("serial_kill", { serialId: p.backendId }).catch(() => {});
  if (p.kind === "ssh") await invoke("connection_close_pane", { paneId: p.id }).catch(() => {});
}

export async function closePane(id) {
  const tab = tabs.value.find((x) => panesOf(x.layout).includes(id));
  const p = panes.value[id];
  const rest = { ...panes.value };
  delete rest[id];
  panes.value = rest;
  if (tab) {
    const layout = removeFromLayout(tab.layout, id);
    if (layout) {
      tabs.value = tabs.value.map((x) => (x.id === tab.id ? { ...x, layout } : x));
      if (activePane.value === id) activePane.value = panesOf(layout)[0];
    } else {
      const next = closeTab(tabs.value, tab.id, activeTab.value);
      tabs.value = next.tabs;
      if (activeTab.value === tab.id) showTab(next.active);
    }
  }
  persist();
  await endPane(p);
}

export async function closeTabById(id) {
  const tab = tabs.value.find((x) => x.id === id);
  if (!tab) return;
  const ids = panesOf(tab.layout);
  const ended = ids.map((pid) => panes.value[pid]);
  const rest = { ...panes.value };
  for (const pid of ids) delete rest[pid];
  panes.value = rest;
  const next = closeTab(tabs.value, id, activeTab.value);
  tabs.value = next.tabs;
  if (activeTab.value === id) showTab(next.active);
  persist();
  await Promise.all(ended.map(endPane));
}

export function setTabs(next) {
  tabs.value = next;
  persist();
}

// Closes every SSH pane of a host (its disconnect).
export async function dropHostPanes(hostId) {
  for (const p of Object.values(panes.value)) if (p.kind === "ssh" && p.hostId === hostId) await closePane(p.id);
}

// Restores the tabs of a stored workspace document: local and serial panes
// keep their backend ids (the views re-attach, or mark them ended), SSH panes
// are declared again under their ids and awaited.
export function restore(doc) {
  const r = restoreWorkspace(doc);
  if (r.tabs.length === 0) return false;
  const restored = {};
  for (const [id, p] of Object.entries(r.panes)) restored[id] = { ...p, status: p.kind === "ssh" ? "connecting" : "attaching", restored: true };
  panes.value = restored;
  tabs.value = r.tabs;
  activeTab.value = r.active;
  activePane.value = panesOf(r.tabs.find((x) => x.id === r.active)?.layout)[0] ?? null;
  for (const p of Object.values(restored)) if (p.kind === "ssh") connectPane(p.id).catch(() => {});
  return true;
}

export const persistWorkspace = persist;
