// The terminal workspace: one xterm showing a local shell. Output arrives as
// "pty://<id>/chunk" events (arrays of {seq, data, timestamp}); the page
// acknowledges what it has written so the backend keeps sending.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { invoke, listen } from "./bridge.js";

const DEFAULT_SHELL = "bash";

// Resolves with the local session once it runs: {id, term, exited} where
// `exited` resolves with the shell's exit code.
let resolveSession;
export const localSession = new Promise((resolve) => (resolveSession = resolve));

export function mountWorkspace(parent) {
  const area = document.createElement("main");
  area.className = "workspace";
  const status = document.createElement("p");
  status.className = "workspace-status";
  const host = document.createElement("div");
  host.className = "terminal-host";
  area.append(status, host);
  parent.append(area);

  const term = new Terminal({ fontSize: 14, cursorBlink: true, convertEol: false });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  fit.fit();
  new ResizeObserver(() => fit.fit()).observe(host);

  openLocalTerminal(term, status)
    .then(resolveSession)
    .catch((err) => {
      status.textContent = `本地终端暂不可用：${describe(err)}`;
    });
  return area;
}

function newConsumerId() {
  return `page-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

async function openLocalTerminal(term, status) {
  const consumerId = newConsumerId();
  const id = await invoke("pty_create", { shell: DEFAULT_SHELL, cols: term.cols, rows: term.rows });
  status.textContent = "";

  // Chunks come from the attach snapshot and from events; each is written once, in order.
  let lastSeq = 0;
  const show = (chunks) => {
    let top = lastSeq;
    for (const chunk of chunks ?? []) {
      if (chunk.seq <= top) continue;
      term.write(chunk.data);
      top = chunk.seq;
    }
    if (top === lastSeq) return;
    lastSeq = top;
    invoke("terminal_output_ack", { backendId: id, consumerId, seq: top }).catch(() => {});
  };

  let markExited;
  const exited = new Promise((resolve) => (markExited = resolve));
  const ended = (code) => {
    status.textContent = `本地终端已退出（代码 ${code}）`;
    markExited(code);
  };
  await listen(`pty://${id}/chunk`, (e) => show(e.payload));
  await listen(`pty://${id}/exit`, (e) => ended(e.payload));
  await invoke("terminal_output_subscribe", { backendId: id, consumerId });
  const snapshot = await invoke("pty_attach", { ptyId: id });
  show(snapshot.chunks);
  if (!snapshot.running) ended(snapshot.exitCode);

  term.onData((data) => invoke("pty_write", { ptyId: id, data }).catch(() => {}));
  term.onResize(({ cols, rows }) => invoke("pty_resize", { ptyId: id, cols, rows }).catch(() => {}));
  return { id, term, exited };
}

export function describe(err) {
  if (err && typeof err === "object" && "code" in err) return err.detail ? `${err.code}: ${err.detail}` : err.code;
  return String(err);
}
