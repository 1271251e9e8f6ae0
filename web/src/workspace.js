// The terminal workspace: one xterm per local terminal. A terminal opens once
// the backend can create local shells; until then the workspace says so.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { invoke, listen } from "./bridge.js";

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

  openLocalTerminal(term, status).catch((err) => {
    status.textContent = `本地终端暂不可用：${describe(err)}`;
  });
  return area;
}

async function openLocalTerminal(term, status) {
  const id = await invoke("pty_create", { cols: term.cols, rows: term.rows });
  status.textContent = "";
  await listen(`pty://${id}/chunk`, (e) => term.write(typeof e.payload === "string" ? e.payload : e.payload?.data ?? ""));
  term.onData((data) => invoke("pty_write", { ptyId: id, data }).catch(() => {}));
  term.onResize(({ cols, rows }) => invoke("pty_resize", { ptyId: id, cols, rows }).catch(() => {}));
}

export function describe(err) {
  if (err && typeof err === "object" && "code" in err) return err.detail ? `${err.code}: ${err.detail}` : err.code;
  return String(err);
}
