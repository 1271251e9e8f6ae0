// What the backend publishes about the saved hosts: each host's connection
// snapshot ("connections://changed"), the steps of an attempt
// ("connections://progress"), host keys waiting for a decision
// ("connections://host-key", withdrawn by "connections://host-key-closed")
// and monitor figures ("monitor://changed").
import { signal } from "@preact/signals";
import { invoke, listenAll } from "../lib/bridge.js";

export const snapshots = signal({}); // host id -> snapshot
export const progress = signal({}); // host id -> progress record
export const hostKeyPrompts = signal([]); // [{requestKey, request}]
export const monitor = signal({}); // host id -> monitor report

// The state of one owner slot of a snapshot ("terminal" or "file"):
// "online", "connecting", "offline" or "error".
export function slotState(slot) {
  if (!slot) return "offline";
  if (slot.error && slot.status !== "online") return "error";
  return slot.status || "offline";
}

// The state of a host as every view shows it: online while either of its
// connections is, else connecting while one is being made, else the failure
// of one, else offline.
export function hostState(snapshot) {
  if (!snapshot) return "offline";
  const states = [slotState(snapshot.terminal), slotState(snapshot.file)];
  return ["online", "connecting", "error"].find((s) => states.includes(s)) ?? "offline";
}

// What a forward of the host's snapshot says of its rule: "running" (it
// listens), "failed" (it could not start: its error says why, and a start
// tries again), "stopping" (told to stop) or "stopped" (none listed).
export function forwardState(forward) {
  if (!forward) return "stopped";
  if (forward.error) return "failed";
  return forward.active ? "running" : "stopping";
}

// How many of `hostList` are online.
export const onlineCount = (hostList) => hostList.filter((h) => hostState(snapshots.value[h.id]) === "online").length;

// The host of an attempt: named in its progress, or else by its request key
// ("managed-<host id>-…"; the longest matching id wins).
export function hostOfAttempt(requestKey, record, hostIds) {
  if (record?.hostId) return record.hostId;
  let best = null;
  for (const id of hostIds) {
    if (String(requestKey).startsWith(`managed-${id}-`) && (!best || id.length > best.length)) best = id;
  }
  return best;
}

// Keeps the newest revision of each host's snapshot.
export function mergeSnapshot(all, snap) {
  const old = all[snap.hostId];
  if (old && old.generation === snap.generation && (old.revision ?? 0) > (snap.revision ?? 0)) return all;
  if (snap.removed) {
    const out = { ...all };
    delete out[snap.hostId];
    return out;
  }
  return { ...all, [snap.hostId]: snap };
}

// Hosts the user asked to connect (a pane, a forward, "connect at start").
const wantedHosts = new Set();
export function wantHost(id) {
  if (id) wantedHosts.add(id);
}

const SUPERSEDED = "ssh.connection_superseded";
const ENSURE_TRIES = 20;

// The SSH session of `owner` ("terminal" or "file") of `host`, connecting it
// if needed; asked again while later changes of the host (a resync after a
// write, another command) supersede the wait.
export async function ensureOwnerSession(host, owner) {
  wantHost(host.id);
  for (let i = 0; ; i++) {
    try {
      return await invoke("connection_ensure", { host, owner });
    } catch (err) {
      if (err?.code !== SUPERSEDED || i >= ENSURE_TRIES) throw err;
    }
  }
}

function showPrompt(requestKey, request) {
  if (hostKeyPrompts.value.some((p) => p.requestKey === requestKey)) return;
  // A saved host the user has not asked for may still be on its first
  // attempt when the page tells it to stay offline: its question is declined
  // rather than shown; the user's own connect asks again.
  const host = hostOfAttempt(requestKey, null, hostIdsOf());
  if (host && !wantedHosts.has(host)) {
    invoke("ssh_host_key_decide", { progressKey: requestKey, accepted: false }).catch(() => {});
    return;
  }
  hostKeyPrompts.value = [...hostKeyPrompts.value, { requestKey, request }];
}

export function closePrompt(requestKey) {
  hostKeyPrompts.value = hostKeyPrompts.value.filter((p) => p.requestKey !== requestKey);
}

export async function decideHostKey(requestKey, accepted) {
  closePrompt(requestKey);
  await invoke("ssh_host_key_decide", { progressKey: requestKey, accepted });
}

let hostIdsOf = () => [];
let pendingPrompts = [];

// The questions the backend was already waiting on at start, shown (or
// declined) once the page knows which hosts it wants.
export function showPendingPrompts() {
  for (const p of pendingPrompts) showPrompt(p.requestKey, p.request);
  pendingPrompts = [];
}

// The backend connects every host it registers; a saved host connects only
// when the user asks (a pane, a forward) or when it is marked "connect at
// start", so each newly registered host is told to stay offline.
const settled = new Set();
export function keepIdle(hostList, busyHostIds) {
  for (const h of hostList) {
    if (settled.has(h.id)) continue;
    settled.add(h.id);
    // Forwards or panes the backend still keeps (from before a reload) stay.
    const snap = snapshots.peek()[h.id];
    if (h.connectAtStart || busyHostIds.has(h.id) || (snap && (snap.forwards?.length || snap.panes?.length))) {
      wantHost(h.id);
      continue;
    }
    invoke("connection_disconnect", { hostId: h.id }).catch(() => {});
  }
}

// Listens to the connection events and hands the settings document to the
// backend; resolves with the reply's stored workspace document.
export async function initializeConnections(doc, hostIds) {
  hostIdsOf = hostIds;
  await listenAll({
    "connections://changed": (e) => {
      snapshots.value = mergeSnapshot(snapshots.value, e.payload);
    },
    "connections://progress": (e) => {
      const { requestKey, progress: record } = e.payload ?? {};
      const id = hostOfAttempt(requestKey, record, hostIdsOf());
      if (id && record) progress.value = { ...progress.value, [id]: record };
    },
    "connections://host-key": (e) => showPrompt(e.payload.requestKey, e.payload.request),
    "connections://host-key-closed": (e) => closePrompt(e.payload),
    "monitor://changed": (e) => {
      if (e.payload?.hostId) monitor.value = { ...monitor.value, [e.payload.hostId]: e.payload };
    },
  });
  const reply = await invoke("connections_initialize", { config: doc });
  let all = {};
  for (const snap of reply.connections ?? []) all = mergeSnapshot(all, snap);
  snapshots.value = all;
  pendingPrompts = reply.hostKeys ?? [];
  const reports = {};
  for (const m of Array.isArray(reply.monitor) ? reply.monitor : Object.values(reply.monitor ?? {})) if (m?.hostId) reports[m.hostId] = m;
  monitor.value = reports;
  return reply.workspace ?? null;
}
