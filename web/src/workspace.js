// The workspace: the SSH host list beside the terminal tabs. The first tab is
// a local shell; every SSH pane the user opens gets a tab of its own.
import { invoke } from "./bridge.js";
import { mountHosts } from "./hosts.js";
import { createTabs } from "./tabs.js";
import { createTerminal, describe, followOutput } from "./terminal_view.js";

export { describe };

const DEFAULT_SHELL = "bash";
const LOCAL_TAB = "local";

// Resolves with the local session once it runs: {id, term, exited} where
// `exited` resolves with the shell's exit code.
let resolveSession;
export const localSession = new Promise((resolve) => (resolveSession = resolve));

// Resolves with the SSH host list's controls once it is mounted (see hosts.js).
let resolveHosts;
export const sshHosts = new Promise((resolve) => (resolveHosts = resolve));

export function mountWorkspace(parent) {
  const area = document.createElement("main");
  area.className = "workspace";
  const terminals = document.createElement("section");
  terminals.className = "terminals";
  parent.append(area);
  const tabs = createTabs(terminals);
  resolveHosts(mountHosts(area, tabs));
  area.append(terminals);

  const tab = tabs.add(LOCAL_TAB, "本地终端");
  const { term, refit } = createTerminal(tab.host);
  tab.onShow = refit;
  openLocalTerminal(term, tab.status)
    .then(resolveSession)
    .catch((err) => {
      tab.status.textContent = `本地终端暂不可用：${describe(err)}`;
    });
  return area;
}

async function openLocalTerminal(term, status) {
  const id = await invoke("pty_create", { shell: DEFAULT_SHELL, cols: term.cols, rows: term.rows });
  status.textContent = "";
  let markExited;
  const exited = new Promise((resolve) => (markExited = resolve));
  await followOutput(term, "pty", id, () => invoke("pty_attach", { ptyId: id }), (code) => {
    status.textContent = `本地终端已退出（代码 ${code}）`;
    markExited(code);
  });
  term.onData((data) => invoke("pty_write", { ptyId: id, data }).catch(() => {}));
  term.onResize(({ cols, rows }) => invoke("pty_resize", { ptyId: id, cols, rows }).catch(() => {}));
  return { id, term, exited };
}
