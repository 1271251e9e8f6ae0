// The terminal workspace: tabs (new, close, rename, reorder, with keyboard
// shortcuts), split panes, search in the scrollback, copy and paste as Linux
// users expect (Ctrl+Shift+C/V; a selection is the PRIMARY selection and a
// middle click pastes it, which the terminal does through the web view), our
// own context menu, terminal images and recordings.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { effect } from "@preact/signals";
import { invoke } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { Button, ErrorText, Icon, IconButton, Spinner } from "../../ui/index.jsx";
import { settings } from "../../stores/settings.js";
import { allHosts } from "../../stores/hosts.js";
import { progress } from "../../stores/connections.js";
import { cycleTab, moveTab, panesOf, renameTab } from "../../stores/layout.js";
import {
  activePane,
  activeTab,
  closePane,
  closeTabById,
  openLocalTab,
  panes,
  reconnectPane,
  selectTab,
  setTabs,
  splitActive,
  tabs,
} from "../../stores/workspace.js";
import { openModal, registerActions, toast, toastError } from "../../stores/ui.js";
import { shortcuts } from "../../stores/shortcuts.js";
import { openContextMenu } from "../../stores/menu.js";
import { chordOf } from "../../lib/format.js";
import { startRecording, stopRecording } from "../../stores/recordings.js";
import { retryWithSecret, secretNeeded } from "../connection-center/secrets.jsx";
import { connectSession, mountSession, moveSession, pasteInto, pruneSessions, sessionOf, terminalOptions } from "./terminalSession.js";
import { terminalTheme } from "./terminalFonts.js";
import { terminalPng } from "./terminalImage.js";
import "./TerminalWorkspace.css";

// ---- actions on the active pane ----

const current = () => sessionOf(activePane.value);

async function copySelection(s = current()) {
  const text = s?.term.getSelection();
  if (text) await invoke("write_clipboard_text", { text });
}

async function pasteClipboard(s = current()) {
  if (!s) return;
  pasteInto(s, await invoke("read_clipboard_text"));
  s.term.focus();
}

// Keys the terminal itself must not send on: copy and paste chords (Shift+Insert
// pastes too). The web view's own action for them is stopped, so a paste
// chord pastes once, here.
function keyHandler(e, paneId) {
  if (e.type !== "keydown") return true;
  const chord = chordOf(e);
  const map = shortcuts.value;
  if (chord === map["terminal.copy"]) {
    e.preventDefault();
    copySelection(sessionOf(paneId)).catch(toastError);
    return false;
  }
  if (chord === map["terminal.paste"] || chord === "Shift+Insert") {
    e.preventDefault();
    pasteClipboard(sessionOf(paneId)).catch(toastError);
    return false;
  }
  return true;
}

async function imageOfPane(paneId, save) {
  const s = sessionOf(paneId);
  if (!s) return;
  const png = await terminalPng(s.term, terminalTheme(), settings.value.terminal);
  if (save) {
    const path = await invoke("pick_local_save_path", { defaultName: "terminal.png", extensions: ["png"] });
    if (!path) return;
    await invoke("save_terminal_image", { path, png: Array.from(png) });
    toast(t("terminal.image_saved", { path }), { kind: "success" });
  } else {
    await invoke("copy_terminal_image", { png: Array.from(png) });
    toast(t("terminal.image_copied"), { kind: "success" });
  }
}

// Starts or stops the pane's recording; the keys go on to the terminal
// (a button that kept the focus would take the spaces and Enters typed next).
async function toggleRecording(paneId = activePane.value) {
  const pane = panes.value[paneId];
  if (!pane) return;
  sessionOf(paneId)?.term.focus();
  if (pane.recorderId) {
    const entry = await stopRecording(paneId);
    if (entry) toast(t("recording.stopped", { path: entry.path.split("/").pop() }), { kind: "success" });
  } else {
    const s = sessionOf(paneId);
    const r = await startRecording(paneId, s?.term.cols, s?.term.rows);
    toast(t("recording.started", { path: r.path.split("/").pop() }), { kind: "info" });
  }
}

const findOpen = { value: false, set: null };

// Closes a tab, first asking when the setting says so and a shell in it still runs.
async function closeTabAsked(tabId) {
  const tab = tabs.value.find((x) => x.id === tabId);
  if (!tab) return;
  const running = panesOf(tab.layout).filter((id) => panes.value[id]?.status === "online").length;
  if (settings.value.workspace.confirmCloseRunning && running > 0) {
    const ok = await openModal((close) => (
      <div class="dialog" role="dialog" aria-label={t("terminal.confirm_title")}>
        <header class="dialog-head">
          <h2>{t("terminal.confirm_title")}</h2>
        </header>
        <div class="dialog-body">{t("terminal.confirm_text", { count: running })}</div>
        <footer class="dialog-foot">
          <Button onClick={() => close(false)}>{t("common.cancel")}</Button>
          <Button kind="danger" onClick={() => close(true)}>
            {t("terminal.confirm_ok")}
          </Button>
        </footer>
      </div>
    ));
    if (!ok) return;
  }
  await closeTabById(tabId);
}

function renameActive() {
  const tab = tabs.value.find((x) => x.id === activeTab.value);
  if (tab) renaming.set?.(tab.id);
}
const renaming = { set: null };

function terminalMenu(e, paneId) {
  e.preventDefault();
  e.stopPropagation();
  const s = sessionOf(paneId);
  const pane = panes.value[paneId];
  const chords = shortcuts.value;
  activePane.value = paneId;
  openContextMenu(e, [
    { id: "copy", label: t("menu.copy"), chord: chords["terminal.copy"], disabled: !s?.term.hasSelection(), run: () => copySelection(s).catch(toastError) },
    { id: "paste", label: t("menu.paste"), chord: chords["terminal.paste"], run: () => pasteClipboard(s).catch(toastError) },
    { id: "select-all", label: t("menu.select_all"), run: () => s?.term.selectAll() },
    { id: "find", label: t("terminal.find"), chord: chords["terminal.find"], run: () => findOpen.set?.(true) },
    { id: "clear", label: t("terminal.clear"), run: () => s?.term.clear() },
    "-",
    { id: "split-right", label: t("terminal.split_right"), chord: chords["terminal.splitRight"], run: () => splitActive("row") },
    { id: "split-down", label: t("terminal.split_down"), chord: chords["terminal.splitDown"], run: () => splitActive("column") },
    "-",
    { id: "image-copy", label: t("terminal.image_copy"), run: () => imageOfPane(paneId, false).catch(toastError) },
    { id: "image-save", label: t("terminal.image_save"), run: () => imageOfPane(paneId, true).catch(toastError) },
    { id: "record", label: pane?.recorderId ? t("recording.stop") : t("recording.start"), disabled: !pane?.backendId, run: () => toggleRecording(paneId).catch(toastError) },
    "-",
    { id: "close-pane", label: t("terminal.close_pane"), run: () => closePane(paneId) },
  ]);
}

// ---- panes ----

function PaneOverlay({ pane }) {
  const host = allHosts.value.find((h) => h.id === pane.hostId);
  if (pane.status === "connecting") {
    const p = progress.value[pane.hostId];
    return (
      <div class="pane-overlay" data-testid="pane-connecting">
        <Spinner />
        <span>{p ? t("terminal.connecting_step", { host: `${p.host}:${p.port}`, step: t(`progress.${p.stage}`) }) : t("terminal.connecting", { name: pane.title })}</span>
      </div>
    );
  }
  if (pane.status === "error" || pane.status === "gone") {
    const need = secretNeeded(host, pane.error);
    return (
      <div class="pane-overlay pane-overlay-bad" data-testid="pane-error">
        <Icon name="warn" size={24} />
        <strong>{pane.status === "gone" ? t("terminal.gone") : t("terminal.failed")}</strong>
        {pane.status !== "gone" && <ErrorText error={pane.error} />}
        <div class="pane-overlay-actions">
          {need && host && (
            <Button kind="primary" icon="key" data-testid="pane-enter-secret" onClick={() => retryWithSecret(pane.id, host, need).catch(() => {})}>
              {need === "password" ? t("secret.enter_password") : t("secret.enter_passphrase")}
            </Button>
          )}
          {pane.kind === "ssh" && host && (
            <Button onClick={() => reconnect(pane.id)} data-testid="pane-retry">
              {t("terminal.retry")}
            </Button>
          )}
          <Button onClick={() => closePane(pane.id)}>{t("terminal.close_pane")}</Button>
        </div>
      </div>
    );
  }
  if (pane.status === "exited" && pane.kind === "ssh") {
    return (
      <div class="pane-ended" data-testid="pane-ended">
        <Icon name={pane.exitCode === -1 ? "warn" : "info"} />
        <span>{pane.exitCode === -1 ? t("terminal.lost_note") : t("terminal.ended_note", { code: pane.exitCode })}</span>
        <Button kind="primary" icon="refresh" onClick={() => reconnect(pane.id)} data-testid="pane-reconnect">
          {t("terminal.reconnect")}
        </Button>
        <Button onClick={() => closePane(pane.id)}>{t("terminal.close_pane")}</Button>
      </div>
    );
  }
  return null;
}

// A new shell in the place of an SSH pane (its recording ends with the old one).
async function reconnect(paneId) {
  if (panes.value[paneId]?.recorderId) await stopRecording(paneId).catch(toastError);
  const next = reconnectPane(paneId, (newId) => moveSession(paneId, newId));
  if (next) requestAnimationFrame(() => sessionOf(next)?.term.focus());
}

function TerminalPane({ paneId, visible }) {
  const host = useRef(null);
  const pane = panes.value[paneId];
  const termSettings = settings.value.terminal;
  useLayoutEffect(() => {
    if (!host.current || !panes.value[paneId]) return;
    const s = mountSession(panes.value[paneId], host.current, termSettings, keyHandler);
    s.term.textarea?.setAttribute("data-pane", paneId);
    s.reconnect = () => reconnect(s.paneId).catch(toastError);
    const focus = () => (activePane.value = paneId);
    s.element.addEventListener("focusin", focus);
    return () => s.element.removeEventListener("focusin", focus);
  }, [paneId]);
  // The backend is started or attached once the pane has its size.
  useEffect(() => {
    if (!visible || !pane) return;
    const s = sessionOf(paneId);
    if (!s) return;
    s.refit();
    if (pane.status !== "connecting" && pane.status !== "error" && pane.status !== "gone") connectSession(s, pane);
  }, [visible, pane?.backendId, pane?.status]);
  if (!pane) return null;
  const active = activePane.value === paneId;
  return (
    <div class={`pane${active ? " pane-active" : ""}`} data-pane-id={paneId} data-kind={pane.kind} data-status={pane.status} onContextMenu={(e) => terminalMenu(e, paneId)} onMouseDown={() => (activePane.value = paneId)}>
      {pane.recorderId && (
        <div class="pane-recording" title={pane.recordingPath}>
          <Icon name="record" /> {t("recording.on")}
        </div>
      )}
      <div class="pane-term" ref={host} />
      <PaneOverlay pane={pane} />
    </div>
  );
}

function Layout({ node, visible }) {
  if (node.pane) return <TerminalPane paneId={node.pane} visible={visible} />;
  return (
    <div class={`split split-${node.dir}`}>
      {node.children.map((c, i) => (
        <Layout node={c} visible={visible} key={panesOf(c).join(",") || i} />
      ))}
    </div>
  );
}

// ---- search ----

function SearchBar({ onClose }) {
  const [query, setQuery] = useState("");
  const [caseSensitive, setCase] = useState(false);
  const [result, setResult] = useState(null);
  const input = useRef(null);
  const s = current();
  useEffect(() => {
    input.current?.focus();
    if (!s) return;
    const sub = s.search.onDidChangeResults((r) => setResult(r));
    return () => {
      sub.dispose();
      s.search.clearDecorations();
    };
  }, [s]);
  const options = {
    caseSensitive,
    decorations: { matchOverviewRuler: "#888", activeMatchColorOverviewRuler: "#ffb000", matchBackground: "#5a4a00", activeMatchBackground: "#b07d00" },
  };
  const find = (dir, q = query) => {
    if (!s || !q) return setResult(null);
    const found = dir < 0 ? s.search.findPrevious(q, options) : s.search.findNext(q, options);
    if (!found) setResult({ resultIndex: -1, resultCount: 0 });
  };
  return (
    <div class="term-search" role="search" data-testid="terminal-search">
      <Icon name="search" />
      <input
        ref={input}
        value={query}
        placeholder={t("terminal.find_placeholder")}
        data-testid="terminal-search-input"
        onInput={(e) => {
          setQuery(e.currentTarget.value);
          find(1, e.currentTarget.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") find(e.shiftKey ? -1 : 1);
          else if (e.key === "Escape") onClose();
          else return;
          e.preventDefault();
        }}
      />
      <span class="term-search-count" data-testid="terminal-search-count">
        {query && result ? (result.resultCount > 0 ? t("terminal.find_count", { index: result.resultIndex + 1, count: result.resultCount }) : t("terminal.find_none")) : ""}
      </span>
      <IconButton icon="chevron" class="rot-up" title={t("terminal.find_prev")} onClick={() => find(-1)} />
      <IconButton icon="chevron" class="rot-down" title={t("terminal.find_next")} onClick={() => find(1)} />
      <label class="term-search-case" title={t("terminal.find_case")}>
        <input type="checkbox" checked={caseSensitive} onChange={(e) => setCase(e.currentTarget.checked)} />
        Aa
      </label>
      <IconButton icon="close" title={t("common.close")} onClick={onClose} />
    </div>
  );
}

// ---- tabs ----

function TabTitle({ tab, editing, onDone }) {
  const [text, setText] = useState(tab.title);
  if (!editing) return <span class="tab-title">{tab.title}</span>;
  return (
    <input
      class="tab-rename"
      value={text}
      autoFocus
      data-testid="tab-rename"
      onInput={(e) => setText(e.currentTarget.value)}
      onBlur={() => onDone(text)}
      onKeyDown={(e) => {
        if (e.key === "Enter") onDone(text);
        if (e.key === "Escape") onDone(null);
        e.stopPropagation();
      }}
      onClick={(e) => e.stopPropagation()}
    />
  );
}

// More tabs than the strip holds: they shrink to their least width, then the
// strip scrolls (the wheel scrolls it too), keeps the shown tab in view, and
// lists every tab behind a button of its own.
function useTabOverflow(list) {
  const scroller = useRef(null);
  const [overflow, setOverflow] = useState(false);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const fit = () => {
      setOverflow(el.scrollWidth > el.clientWidth + 1);
      el.querySelector(".tab.on")?.scrollIntoView({ block: "nearest", inline: "nearest" });
    };
    fit();
    const watcher = new ResizeObserver(fit);
    watcher.observe(el);
    return () => watcher.disconnect();
  }, [list.length, activeTab.value]);
  const onWheel = (e) => {
    if (!scroller.current || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
    scroller.current.scrollLeft += e.deltaY;
    e.preventDefault();
  };
  return { scroller, overflow, onWheel };
}

function tabListMenu(e, list) {
  openContextMenu(
    e,
    list.map((tab) => ({ id: `tab-${tab.id}`, label: `${tab.id === activeTab.value ? "● " : ""}${tab.title}`, run: () => selectTab(tab.id) })),
  );
}

function TabStrip({ shells }) {
  const [editing, setEditing] = useState(null);
  const [dragging, setDragging] = useState(null);
  renaming.set = setEditing;
  const done = (id, text) => {
    if (text !== null) setTabs(renameTab(tabs.value, id, text));
    setEditing(null);
  };
  const list = tabs.value;
  const { scroller, overflow, onWheel } = useTabOverflow(list);
  return (
    <div class="tabstrip" role="tablist">
      <div class="tabs-scroll" ref={scroller} onWheel={onWheel} data-overflow={overflow ? "1" : "0"}>
        {list.map((tab) => {
          const ids = panesOf(tab.layout);
          const states = ids.map((id) => panes.value[id]?.status);
          const kind = panes.value[ids[0]]?.kind ?? "local";
          return (
            <div
              key={tab.id}
              role="tab"
              aria-selected={tab.id === activeTab.value}
              class={`tab${tab.id === activeTab.value ? " on" : ""}${states.includes("exited") ? " tab-exited" : ""}`}
              data-tab-id={tab.id}
              draggable
              onDragStart={() => setDragging(tab.id)}
              onDragOver={(e) => e.preventDefault()}
              onDrop={() => {
                if (!dragging || dragging === tab.id) return;
                const to = list.findIndex((x) => x.id === tab.id);
                const from = list.findIndex((x) => x.id === dragging);
                setTabs(moveTab(list, dragging, to - from));
                setDragging(null);
              }}
              onClick={() => selectTab(tab.id)}
              onDblClick={() => setEditing(tab.id)}
              onAuxClick={(e) => e.button === 1 && closeTabAsked(tab.id)}
            >
              <Icon name={kind === "ssh" ? "server" : kind === "serial" ? "serial" : "terminal"} />
              <TabTitle tab={tab} editing={editing === tab.id} onDone={(text) => done(tab.id, text)} />
              {ids.length > 1 && <em class="tab-count">{ids.length}</em>}
              <button
                type="button"
                class="tab-close"
                title={t("terminal.close_tab")}
                data-testid="tab-close"
                onClick={(e) => {
                  e.stopPropagation();
                  closeTabAsked(tab.id);
                }}
              >
                <Icon name="close" size={12} />
              </button>
            </div>
          );
        })}
      </div>
      {overflow && <IconButton icon="menu" class="tabs-more" title={t("terminal.all_tabs")} data-testid="tabs-overflow" onClick={(e) => tabListMenu(e, list)} />}
      <div class="tabstrip-tools">
        <IconButton icon="plus" title={`${t("terminal.new_local")} (${shortcuts.value["terminal.newLocal"]})`} data-testid="new-local-tab" onClick={() => openLocalTab()} />
        {shells.length > 1 && (
          <IconButton
            icon="chevron"
            class="rot-down"
            title={t("terminal.choose_shell")}
            data-testid="choose-shell"
            onClick={(e) =>
              openContextMenu(
                e,
                shells.map((sh) => ({ id: sh.path, label: `${sh.name} (${sh.path})`, run: () => openLocalTab(sh.path) })),
              )
            }
          />
        )}
        <span class="tabstrip-sep" />
        <IconButton icon="split" title={t("terminal.split_right")} onClick={() => splitActive("row")} disabled={!activeTab.value} />
        <IconButton icon="splitDown" title={t("terminal.split_down")} onClick={() => splitActive("column")} disabled={!activeTab.value} />
        <IconButton icon="search" title={t("terminal.find")} data-testid="find-open" onClick={() => findOpen.set?.(true)} disabled={!activeTab.value} />
        <IconButton
          icon={panes.value[activePane.value]?.recorderId ? "stop" : "record"}
          class={panes.value[activePane.value]?.recorderId ? "recording" : ""}
          title={panes.value[activePane.value]?.recorderId ? t("recording.stop") : t("recording.start")}
          data-testid="record-toggle"
          disabled={!panes.value[activePane.value]?.backendId}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => toggleRecording().catch(toastError)}
        />
        <IconButton icon="image" title={t("terminal.image_copy")} disabled={!activePane.value} onClick={() => imageOfPane(activePane.value, false).catch(toastError)} />
      </div>
    </div>
  );
}

export function TerminalWorkspace() {
  const [finding, setFinding] = useState(false);
  const [shells, setShells] = useState([]);
  findOpen.set = setFinding;
  useEffect(() => {
    invoke("list_shells")
      .then((list) => setShells(Array.isArray(list) ? list : []))
      .catch(() => {});
    registerActions([
      { id: "terminal.closeTab", group: t("palette.group.terminal"), title: t("terminal.close_tab"), run: () => activeTab.value && closeTabAsked(activeTab.value) },
      { id: "terminal.nextTab", group: t("palette.group.terminal"), title: t("terminal.next_tab"), run: () => selectTab(cycleTab(tabs.value, activeTab.value, 1)) },
      { id: "terminal.prevTab", group: t("palette.group.terminal"), title: t("terminal.prev_tab"), run: () => selectTab(cycleTab(tabs.value, activeTab.value, -1)) },
      { id: "terminal.moveTabLeft", group: t("palette.group.terminal"), title: t("terminal.move_left"), run: () => setTabs(moveTab(tabs.value, activeTab.value, -1)) },
      { id: "terminal.moveTabRight", group: t("palette.group.terminal"), title: t("terminal.move_right"), run: () => setTabs(moveTab(tabs.value, activeTab.value, 1)) },
      { id: "terminal.renameTab", group: t("palette.group.terminal"), title: t("terminal.rename_tab"), run: renameActive },
      { id: "terminal.splitRight", group: t("palette.group.terminal"), title: t("terminal.split_right"), run: () => splitActive("row") },
      { id: "terminal.splitDown", group: t("palette.group.terminal"), title: t("terminal.split_down"), run: () => splitActive("column") },
      { id: "terminal.find", group: t("palette.group.terminal"), title: t("terminal.find"), run: () => setFinding(true) },
      { id: "terminal.record", group: t("palette.group.terminal"), title: t("recording.toggle"), run: () => toggleRecording() },
      { id: "terminal.copy", group: t("palette.group.terminal"), title: t("menu.copy"), run: () => copySelection() },
      { id: "terminal.paste", group: t("palette.group.terminal"), title: t("menu.paste"), run: () => pasteClipboard() },
    ]);
    // Settings and theme changes reach every open terminal.
    const stop = effect(() => {
      const opts = terminalOptions(settings.value.terminal);
      const theme = terminalTheme(settings.value.appearance.theme);
      for (const id of Object.keys(panes.peek())) {
        const s = sessionOf(id);
        if (!s) continue;
        for (const [k, v] of Object.entries(opts)) if (k !== "allowProposedApi" && s.term.options[k] !== v) s.term.options[k] = v;
        s.term.options.theme = theme;
        s.fitted = "";
        s.refit();
      }
    });
    return stop;
  }, []);
  useEffect(() => pruneSessions(), [panes.value]);
  useEffect(() => {
    const s = current();
    if (s) requestAnimationFrame(() => s.term.focus());
  }, [activeTab.value]);
  const list = tabs.value;
  return (
    <section class="workspace" data-testid="terminal-workspace">
      <TabStrip shells={shells} />
      {finding && activeTab.value && <SearchBar onClose={() => (setFinding(false), current()?.term.focus())} />}
      <div class="tab-panels">
        {list.length === 0 && (
          <div class="workspace-empty">
            <Icon name="terminal" size={32} />
            <p>{t("terminal.none")}</p>
            <Button kind="primary" icon="plus" onClick={() => openLocalTab()}>
              {t("terminal.new_local")}
            </Button>
          </div>
        )}
        {list.map((tab) => (
          <div class="tab-panel" key={tab.id} hidden={tab.id !== activeTab.value} data-tab-panel={tab.id}>
            <Layout node={tab.layout} visible={tab.id === activeTab.value} />
          </div>
        ))}
      </div>
    </section>
  );
}
