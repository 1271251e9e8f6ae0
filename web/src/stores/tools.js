// The SSH session the remote tools (processes, services, cron) and the
// monitor bookmarks run on: the host's terminal session, asked for with
// connection_ensure when the host has none yet (the monitor samples a host
// while that session is online).
import { signal } from "@preact/signals";
import { isSessionGone } from "../lib/errors.js";
import { hasText, t } from "../i18n/index.js";
import { ensureOwnerSession, snapshots } from "./connections.js";

export const toolsHost = signal(null); // the host id the tools view shows

// The session id of `host`'s terminal connection, connecting it if needed.
export async function toolSession(host) {
  const slot = snapshots.value[host.id]?.terminal;
  if (slot?.status === "online" && slot.sessionId) return slot.sessionId;
  return ensureOwnerSession(host, "terminal");
}

// Runs `fn(sessionId)`; a session that ended meanwhile is asked for once more.
export async function withToolSession(host, fn) {
  const sessionId = await toolSession(host);
  try {
    return await fn(sessionId);
  } catch (err) {
    if (!isSessionGone(err)) throw err;
    return fn(await ensureOwnerSession(host, "terminal"));
  }
}

// "TERM pid 12" / "TERM then KILL pid 12" as the page says it.
export function killOutcome(reply) {
  const text = String(reply ?? "");
  const m = /^(TERM then KILL|TERM) pid (\d+)$/.exec(text);
  if (!m) return { forced: false, pid: null };
  return { forced: m[1] !== "TERM", pid: Number(m[2]) };
}

// Processes filtered by `query` (pid, user, command or its line) and sorted.
export function filterProcesses(list, query, key = "pcpu", desc = true) {
  const q = String(query ?? "").trim().toLowerCase();
  const rows = q ? list.filter((p) => String(p.pid) === q || `${p.user} ${p.comm} ${p.args}`.toLowerCase().includes(q)) : [...list];
  const sign = desc ? -1 : 1;
  const num = key === "pid" || key === "pcpu" || key === "pmem";
  return rows.sort((a, b) => {
    const d = num ? (a[key] ?? 0) - (b[key] ?? 0) : String(a[key] ?? "").localeCompare(String(b[key] ?? ""));
    return d !== 0 ? sign * d : a.pid - b.pid;
  });
}

// The services view's note on how the host's services are run, from
// probe_init_system's {backend, probe} (the probe's own text stays for "details").
export function initSystemNote(info) {
  if (!info) return "";
  if (info.backend === "systemd") return t("tools.init.systemd");
  const m = /^systemctl absent or not running \((.*)\);/.exec(info.probe ?? "");
  const state = m?.[1]?.trim();
  if (!state) return t("tools.init.sysv");
  // systemd's own state words in the page's language; one it does not know stays as the host said it.
  const key = `tools.init.state.${state}`;
  return t("tools.init.sysv_state", { state: hasText(key) ? t(key) : state });
}
