// One pane's terminal: an xterm fed from its backend's output chunks
// ("<domain>://<id>/chunk" events, arrays of {seq, data, timestamp}), each
// chunk written once and in order, the page acknowledging what it wrote so
// the backend keeps sending. Sessions live outside the component tree, so a
// pane keeps its screen while its tab is hidden.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { invoke, listen } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { panes, persistWorkspace, updatePane } from "../../stores/workspace.js";
import { terminalTheme } from "./terminalFonts.js";
import { settings } from "../../stores/settings.js";

const settingsNow = () => settings.peek().terminal;

const DOMAIN = { local: "pty", ssh: "sshch", serial: "serial" };
const sessions = new Map(); // pane id -> session

export const sessionOf = (paneId) => sessions.get(paneId);

function newConsumerId() {
  return `page-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

const writers = {
  local: (id, data) => invoke("pty_write", { ptyId: id, data }),
  ssh: (id, data) => invoke("ssh_write", { channelId: id, data }),
  serial: (id, data) => invoke("serial_write", { serialId: id, data }),
};
const resizers = {
  local: (id, cols, rows) => invoke("pty_resize", { ptyId: id, cols, rows }),
  ssh: (id, cols, rows) => invoke("ssh_resize", { channelId: id, cols, rows }),
  serial: (id, cols, rows) => invoke("serial_resize", { serialId: id, cols, rows }),
};
const attachers = {
  local: (id) => invoke("pty_attach", { ptyId: id }),
  ssh: (id) => invoke("ssh_attach_channel", { channelId: id }),
  serial: (id) => invoke("serial_attach", { serialId: id }),
};

export function terminalOptions(s) {
  return {
    fontFamily: `"${s.fontFamily}", "JetBrainsMonoVariable", "DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", monospace`,
    fontSize: s.fontSize,
    lineHeight: s.lineHeight,
    cursorStyle: s.cursorStyle,
    cursorBlink: s.cursorBlink,
    scrollback: s.scrollback,
    rightClickSelectsWord: false,
    allowProposedApi: true,
  };
}

// Creates (once) the session of `pane` and mounts its terminal in `host`.
export function mountSession(pane, host, termSettings, keyHandler) {
  let s = sessions.get(pane.id);
  if (!s) {
    s = createSession(pane, termSettings, keyHandler);
    sessions.set(pane.id, s);
  }
  if (s.element.parentElement !== host) host.append(s.element);
  if (!s.opened) {
    s.term.open(s.element);
    s.opened = true;
    // The web view's own pastes come as a paste event, taken here before the
    // terminal's own listeners see it. A middle click's event carries the
    // CLIPBOARD text, not PRIMARY: its PRIMARY text lands in the input field
    // as an "insertFromPaste" edit and is pasted from there. Any other paste
    // event's text is pasted now and the web view's insertion stopped.
    s.element.addEventListener(
      "paste",
      (e) => {
        e.stopPropagation();
        if (s.middleClicked) {
          s.middleClicked = false;
          return;
        }
        e.preventDefault();
        pasteInto(s, e.clipboardData?.getData("text/plain") ?? "");
      },
      true,
    );
    s.term.textarea?.addEventListener("input", (e) => {
      const area = e.currentTarget;
      if (e.isComposing || !String(e.inputType).startsWith("insertFrom") || !area.value) return;
      const text = area.value;
      area.value = "";
      pasteInto(s, text);
    });
  }
  s.refit();
  return s;
}

// The one way text is pasted into a pane: bracketed when the program in it
// asked for bracketed paste (the terminal's paste does that).
export function pasteInto(s, text) {
  if (text) s.term.paste(text);
}

function createSession(pane, termSettings, keyHandler) {
  const element = document.createElement("div");
  element.className = "term-surface";
  const term = new Terminal({ ...terminalOptions(termSettings), theme: terminalTheme() });
  const fit = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(search);
  term.attachCustomKeyEventHandler((e) => keyHandler(e, s.paneId));
  const s = {
    paneId: pane.id,
    kind: pane.kind,
    element,
    term,
    fit,
    search,
    opened: false,
    backendId: null,
    consumerId: newConsumerId(),
    stops: [],
    exited: false,
    ended: false, // what it showed ended (a later backend is a reconnect)
    middleClicked: false, // the paste event that follows is the middle click's
    copyOnSelect: () => settingsNow().copyOnSelect,
    outbox: "", // typed and not yet sent (one write at a time, in order)
    sending: false,

    fitted: "",
  };
  s.refit = () => {
    if (!s.opened || element.offsetParent === null) return;
    const size = `${element.clientWidth}x${element.clientHeight}`;
    if (size === s.fitted || element.clientWidth < 20 || element.clientHeight < 20) return;
    s.fitted = size;
    try {
      fit.fit();
    } catch {}
  };
  new ResizeObserver(() => s.refit()).observe(element);
  // A middle click pastes the PRIMARY selection: the web view pastes it into
  // the focused text field when the button is released, so the terminal's
  // input field moves under the pointer and takes the focus as it is pressed.
  element.addEventListener(
    "mousedown",
    (e) => {
      const area = term.textarea;
      const screen = element.querySelector(".xterm-screen");
      s.middleClicked = e.button === 1;
      if (e.button !== 1 || !area || !screen) return;
      const box = screen.getBoundingClientRect();
      Object.assign(area.style, { width: "20px", height: "20px", left: `${e.clientX - box.left - 10}px`, top: `${e.clientY - box.top - 10}px`, zIndex: "1000" });
      area.focus();
    },
    true,
  );
  term.onData((data) => {
    if (s.exited) {
      // Enter in an SSH pane whose shell ended asks for a new one.
      if (data === "\r" && s.kind === "ssh") s.reconnect?.();
      return;
    }
    s.outbox += data;
    sendTyped(s);
  });
  // With "copy on select", a finished selection also goes to the clipboard.
  let copyTimer = null;
  term.onSelectionChange(() => {
    clearTimeout(copyTimer);
    if (!settingsNow().copyOnSelect) return;
    copyTimer = setTimeout(() => {
      const text = term.getSelection();
      if (text && s.copyOnSelect()) invoke("write_clipboard_text", { text }).catch(() => {});
    }, 200);
  });
  term.onResize(({ cols, rows }) => {
    if (s.kind === "ssh") updatePane(s.paneId, { cols, rows });
    if (s.backendId && !s.exited) resizers[s.kind](s.backendId, cols, rows).catch(() => {});
  });
  return s;
}

// Sends what was typed, one write at a time: a write waits for the one
// before it (asynchronous writes could otherwise overtake each other), and
// what is typed meanwhile goes out together next. Nothing is sent before the
// backend is known.
function sendTyped(s) {
  if (s.exited) s.outbox = "";
  if (s.sending || !s.backendId || !s.outbox) return;
  s.sending = true;
  const data = s.outbox;
  s.outbox = "";
  writers[s.kind](s.backendId, data)
    .catch(() => {})
    .finally(() => {
      s.sending = false;
      sendTyped(s);
    });
}

// The line a pane's terminal gets when what it shows ends. A shell channel
// whose connection dropped ends with -1.
export function endedText(kind, code) {
  if (kind !== "ssh") return t("terminal.exited", { code });
  return `${code === -1 ? t("terminal.connection_lost") : t("terminal.exited", { code })} ${t("terminal.reconnect_hint")}`;
}

// Shows the backend's output in the session's terminal; resolves once it flows.
async function follow(s, backendId) {
  if (s.backendId === backendId) return;
  // A pane whose channel the backend replaced leaves the old one.
  if (s.backendId) leaveBackend(s);
  if (s.ended) s.term.write(`\x1b[2m${t("terminal.reconnected")}\x1b[0m\r\n`);
  s.backendId = backendId;
  s.exited = false;
  s.ended = false;
  sendTyped(s); // what was typed before the backend was known
  let lastSeq = 0;
  const domain = DOMAIN[s.kind];
  const show = (chunks) => {
    let top = lastSeq;
    for (const chunk of chunks ?? []) {
      if (chunk.seq <= top) continue;
      s.term.write(chunk.data);
      top = chunk.seq;
    }
    if (top === lastSeq) return;
    lastSeq = top;
    invoke("terminal_output_ack", { backendId, consumerId: s.consumerId, seq: top }).catch(() => {});
  };
  const exited = (code) => {
    if (s.exited) return;
    s.exited = true;
    s.ended = true;
    updatePane(s.paneId, { status: "exited", exitCode: code });
    s.term.write(`\r\n\x1b[2m${endedText(s.kind, code)}\x1b[0m\r\n`);
  };
  s.stops.push(await listen(`${domain}://${backendId}/chunk`, (e) => show(e.payload)));
  s.stops.push(await listen(`${domain}://${backendId}/exit`, (e) => exited(e.payload)));
  await invoke("terminal_output_subscribe", { backendId, consumerId: s.consumerId });
  const snapshot = await attachers[s.kind](backendId);
  show(snapshot.chunks);
  if (!snapshot.running) exited(snapshot.exitCode);
  else updatePane(s.paneId, { status: "online" });

  // The backend may have a size of its own from before a reload.
  resizers[s.kind](backendId, s.term.cols, s.term.rows).catch(() => {});
}

// Starts or re-attaches the pane's backend (called when the pane is shown
// with its size known, and again when its SSH channel comes online).
export async function connectSession(s, pane) {
  try {
    if (pane.kind === "local" && !pane.backendId) {
      if (s.starting) return;
      s.starting = true;
      const id = await invoke("pty_create", { shell: pane.shell || "bash", cols: s.term.cols, rows: s.term.rows });
      updatePane(pane.id, { backendId: id, status: "online" });
      persistWorkspace();
      await follow(s, id);
    } else if (pane.backendId && s.backendId !== pane.backendId) {
      await follow(s, pane.backendId);
    }
  } catch (err) {
    if (pane.restored && !s.backendId) updatePane(pane.id, { status: "gone", error: err });
    else updatePane(pane.id, { status: "error", error: err });
    s.backendId = null;
  }
}

// The session of pane `oldId` goes on as the session of `newId` (a pane
// reconnected in its place): its terminal and scrollback stay, it leaves the
// old backend and follows the new pane's once that is known.
export function moveSession(oldId, newId) {
  const s = sessions.get(oldId);
  if (!s) return;
  sessions.delete(oldId);
  sessions.set(newId, s);
  leaveBackend(s);
  s.paneId = newId;
  s.backendId = null;
  s.exited = false;
  s.outbox = "";
  s.term.write(`\x1b[2m${t("terminal.reconnecting")}\x1b[0m\r\n`);
}

// Stops listening to the session's backend and lets the backend forget this consumer.
function leaveBackend(s) {
  for (const stop of s.stops) stop().catch(() => {});
  s.stops = [];
  if (s.backendId) invoke("terminal_output_detach", { backendId: s.backendId, consumerId: s.consumerId }).catch(() => {});
}

export function disposeSession(paneId) {
  const s = sessions.get(paneId);
  if (!s) return;
  sessions.delete(paneId);
  leaveBackend(s);
  s.term.dispose();
  s.element.remove();
}

// Drops sessions whose panes are gone.
export function pruneSessions() {
  for (const id of [...sessions.keys()]) if (!panes.value[id]) disposeSession(id);
}

export function allSessions() {
  return [...sessions.values()];
}

// The visible screen's text, one string per row.
export function screenLines(s) {
  const buf = s.term.buffer.active;
  const out = [];
  for (let i = 0; i < s.term.rows; i++) out.push(buf.getLine(buf.viewportY + i)?.translateToString(true) ?? "");
  return out;
}
