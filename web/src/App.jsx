// The application shell: title bar, the bar of views, the views (each a
// module loaded on demand), the status line, and the hosts of modals, toasts,
// menus and the command palette. startApp() reads the settings, hands them to
// the backend and restores the workspace.
import { effect, signal } from "@preact/signals";
import { invoke, listen } from "./lib/bridge.js";
import { lazyComponent, loadModule } from "./lib/lazy.jsx";
import { chordOf } from "./lib/format.js";
import { errorDetail } from "./lib/errors.js";
import { t } from "./i18n/index.js";
import { Icon, IconButton } from "./ui/index.jsx";
import { config, flushConfig, loadConfig, onWritten, saveError, setSetting, setStoreIo, settings } from "./stores/settings.js";
import { hosts } from "./stores/hosts.js";
import { moveProxyPasswordsToVault } from "./stores/proxies.js";
import { hostKeyPrompts, initializeConnections, keepIdle, onlineCount, showPendingPrompts, wantHost } from "./stores/connections.js";
import { activeTab, openLocalTab, openSshTab, panes, restore, tabs, view } from "./stores/workspace.js";
import { actions, modals, paletteOpen, registerActions, replaceActions, runAction, toast, toasts } from "./stores/ui.js";
import { actionForChord, shortcuts } from "./stores/shortcuts.js";
import { contextMenu, closeContextMenu, inputMenu } from "./stores/menu.js";
import { initTransfers, journalProblem, queueCounts, queueOpen } from "./stores/transfers.js";

const ConnectionCenter = lazyComponent("ConnectionCenter", () => import("./features/connection-center/ConnectionCenter.jsx"));
const TerminalWorkspace = lazyComponent("TerminalWorkspace", () => import("./features/terminal-workspace/TerminalWorkspace.jsx"));
const FileTransfer = lazyComponent("FileTransfer", () => import("./features/file-transfer/FileTransfer.jsx"));
const ProcessServices = lazyComponent("ProcessServices", () => import("./features/process-services/ProcessServices.jsx"));
const MonitorBookmarks = lazyComponent("MonitorBookmarks", () => import("./features/monitor-bookmarks/MonitorBookmarks.jsx"));
const Recordings = lazyComponent("Recordings", () => import("./features/recordings/Recordings.jsx"));
const Settings = lazyComponent("Settings", () => import("./features/settings/Settings.jsx"));
const ModalHost = lazyComponent("ModalHost", () => import("./features/modal-host/ModalHost.jsx"));
const ToastHost = lazyComponent("ToastHost", () => import("./features/toast-host/ToastHost.jsx"));
const CommandPalette = lazyComponent("CommandPalette", () => import("./features/command-palette/CommandPalette.jsx"));
const ContextMenu = lazyComponent("ContextMenu", () => import("./features/context-menu/ContextMenu.jsx"));

export const started = signal(false);
const terminalsWanted = signal(false);

const VIEWS = [
  { id: "connections", icon: "server", label: "view.connections" },
  { id: "terminals", icon: "terminal", label: "view.terminals" },
  { id: "files", icon: "folder", label: "view.files" },
  { id: "tools", icon: "cpu", label: "view.tools" },
  { id: "monitor", icon: "gauge", label: "view.monitor" },
  { id: "recordings", icon: "record", label: "view.recordings" },
  { id: "settings", icon: "settings", label: "view.settings" },
];

const win = (cmd) => invoke(`plugin:window|${cmd}`).catch((err) => console.error(cmd, err));

function TitleBar() {
  return (
    <header class="titlebar">
      <div
        class="titlebar-drag"
        data-drag-region
        onMouseDown={(e) => {
          if (e.button === 0 && e.detail === 1) win("start_dragging");
        }}
        onDblClick={() => win("internal_toggle_maximize")}
      >
        <img src="/icon.png" width="16" height="16" alt="" />
        <span class="titlebar-title">Pallex</span>
      </div>
      <button type="button" class="titlebar-search" onClick={() => (paletteOpen.value = true)} data-testid="open-palette">
        <Icon name="search" />
        <span>{t("palette.placeholder_short")}</span>
        <kbd>{shortcuts.value["palette.open"]}</kbd>
      </button>
      <div class="titlebar-buttons">
        <IconButton icon="minimize" title={t("window.minimize")} onClick={() => win("minimize")} />
        <IconButton icon="maximize" title={t("window.maximize")} onClick={() => win("toggle_maximize")} />
        <IconButton icon="close" class="titlebar-close" title={t("window.close")} onClick={() => win("close")} />
      </div>
    </header>
  );
}

function ActivityBar() {
  return (
    <nav class="activity" aria-label={t("view.nav")}>
      {VIEWS.map((v) => (
        <button
          type="button"
          key={v.id}
          class={view.value === v.id ? "on" : ""}
          title={t(v.label)}
          data-view={v.id}
          onClick={() => (view.value = v.id)}
        >
          <Icon name={v.icon} size={20} />
          <span>{t(v.label)}</span>
          {v.id === "terminals" && tabs.value.length > 0 && <em class="activity-count">{tabs.value.length}</em>}
        </button>
      ))}
    </nav>
  );
}

function StatusBar() {
  return (
    <footer class="statusbar">
      <span data-testid="status-hosts">{t("status.hosts", { online: onlineCount(hosts.value), total: hosts.value.length })}</span>
      <span>{t("status.terminals", { count: Object.keys(panes.value).length })}</span>
      {saveError.value && <span class="statusbar-bad">{t("status.save_failed")}</span>}
      <TransfersStatus />
      <span class="statusbar-grow" />
      <span>{t(`theme.${settings.value.appearance.theme}`)}</span>
    </footer>
  );
}

// The transfers under way (and a journal that does not work): a click shows the queue.
function TransfersStatus() {
  const c = queueCounts.value;
  const broken = journalProblem.value;
  if (!c.active && !broken) return null;
  const show = () => {
    view.value = "files";
    queueOpen.value = true;
  };
  return (
    <button type="button" class={`statusbar-link${broken ? " statusbar-bad" : c.conflict ? " statusbar-warn" : ""}`} onClick={show} title={broken ? errorDetail(broken) : undefined} data-testid="status-transfers">
      {broken && !c.active ? t("transfers.journal_problem") : t("status.transfers", { count: c.active })}
    </button>
  );
}

export function App() {
  const v = view.value;
  if ((v === "terminals" || tabs.value.length > 0) && !terminalsWanted.peek()) terminalsWanted.value = true;
  return (
    <div class="shell" data-started={started.value ? "1" : "0"}>
      <TitleBar />
      <div class="shell-body">
        <ActivityBar />
        <main class="main">
          {started.value && v === "connections" && <ConnectionCenter />}
          {started.value && terminalsWanted.value && (
            <div class="view-terminals" hidden={v !== "terminals"}>
              <TerminalWorkspace />
            </div>
          )}
          {started.value && v === "files" && <FileTransfer />}
          {started.value && v === "tools" && <ProcessServices />}
          {started.value && v === "monitor" && <MonitorBookmarks />}
          {started.value && v === "recordings" && <Recordings />}
          {started.value && v === "settings" && <Settings />}
        </main>
      </div>
      <StatusBar />
      {(modals.value.length > 0 || hostKeyPrompts.value.length > 0) && <ModalHost />}
      {toasts.value.length > 0 && <ToastHost />}
      {paletteOpen.value && <CommandPalette />}
      {contextMenu.value && <ContextMenu />}
    </div>
  );
}

// ---- start-up ----

function applyAppearance() {
  effect(() => {
    const a = settings.value.appearance;
    const root = document.documentElement;
    root.dataset.theme = a.theme;
    root.style.setProperty("--ui-font-size", `${a.uiFontSize}px`);
    root.dataset.density = a.density;
    try {
      localStorage.setItem("pallex-theme", a.theme);
    } catch {}
  });
}

function installKeys() {
  window.addEventListener(
    "keydown",
    (e) => {
      if (!e.ctrlKey && !e.altKey && !e.metaKey && e.key !== "F1") return;
      const id = actionForChord(shortcuts.value, chordOf(e));
      // Copy and paste belong to the terminal's own key handling.
      if (!id || id === "terminal.copy" || id === "terminal.paste") return;
      if (!actions.value.some((a) => a.id === id)) return;
      e.preventDefault();
      e.stopPropagation();
      runAction(id);
    },
    true,
  );
  // The web view's own menu (reload, back…) never shows: inputs get ours,
  // terminals add theirs, everything else has none.
  window.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    const field = e.target.closest?.("input, textarea");
    if (field) inputMenu(e, field);
  });
  window.addEventListener("blur", closeContextMenu);
}

function registerShellActions() {
  registerActions([
    { id: "palette.open", group: t("palette.group.app"), title: t("palette.open"), run: () => (paletteOpen.value = true) },
    { id: "terminal.newLocal", group: t("palette.group.terminal"), title: t("terminal.new_local"), run: () => openLocalTab() },
    { id: "view.connections", group: t("palette.group.view"), title: t("view.connections"), run: () => (view.value = "connections") },
    { id: "view.terminals", group: t("palette.group.view"), title: t("view.terminals"), run: () => (view.value = "terminals") },
    { id: "view.files", group: t("palette.group.view"), title: t("view.files"), run: () => (view.value = "files") },
    { id: "view.tools", group: t("palette.group.view"), title: t("view.tools"), run: () => (view.value = "tools") },
    { id: "view.monitor", group: t("palette.group.view"), title: t("view.monitor"), run: () => (view.value = "monitor") },
    { id: "view.recordings", group: t("palette.group.view"), title: t("view.recordings"), run: () => (view.value = "recordings") },
    { id: "view.settings", group: t("palette.group.view"), title: t("view.settings"), run: () => (view.value = "settings") },
    {
      id: "app.theme",
      group: t("palette.group.app"),
      title: t("palette.next_theme"),
      run: () => {
        const order = ["dark", "light", "midnight", "sepia"];
        setSetting(["appearance", "theme"], order[(order.indexOf(settings.value.appearance.theme) + 1) % order.length]);
      },
    },
  ]);
}

// The tray's host list follows the saved hosts; its actions open terminals.
async function wireTray() {
  effect(() => {
    const list = hosts.value.map((h) => ({ id: h.id, label: h.name || h.host }));
    invoke("tray_set_hosts", { hosts: list }).catch(() => {});
  });
  await listen("tray://new-local-terminal", () => openLocalTab());
  await listen("tray://open-ssh-host", (e) => {
    const host = hosts.value.find((h) => h.id === e.payload);
    if (host) openSshTab(host);
  });
}

export async function startApp() {
  setStoreIo({ read: () => invoke("store_read"), write: (json) => invoke("store_write", { json }) });
  applyAppearance();
  installKeys();
  registerShellActions();
  let doc = await loadConfig();
  // Proxy passwords saved in the clear move into the vault before anything connects.
  try {
    if (await moveProxyPasswordsToVault()) toast(t("proxy.vault_move_failed"), { kind: "error" });
  } catch (err) {
    console.error("settings", err);
  }
  doc = config.value;
  view.value = settings.value.workspace.startView === "terminals" ? "terminals" : "connections";
  let workspace = null;
  try {
    workspace = await initializeConnections(doc, () => hosts.value.map((h) => h.id));
  } catch (err) {
    console.error("connections", err);
  }
  const restored = settings.value.workspace.restoreTabs !== false && restore(workspace);
  const busy = () => new Set(Object.values(panes.peek()).map((p) => p.hostId).filter(Boolean));
  keepIdle(hosts.peek(), busy());
  showPendingPrompts();
  // Hosts added later are registered by the backend when the document is written.
  onWritten((doc) => keepIdle((doc.hosts?.hosts ?? []).filter((h) => h && typeof h.id === "string"), busy()));
  if (restored) view.value = "terminals";
  started.value = true;
  initTransfers({ askConflict: (q) => loadModule("ConflictDialog", () => import("./features/file-transfer/ConflictDialog.jsx")).then((m) => m.askConflict(q)) }).catch((err) =>
    console.error("transfers", err),
  );
  await wireTray().catch((err) => console.error("tray", err));
  // Hosts marked "connect at start" that the restored workspace does not show yet.
  const shown = new Set(Object.values(panes.value).map((p) => p.hostId));
  for (const h of hosts.value) if (h.connectAtStart && !shown.has(h.id)) openSshTab(h);
  for (const h of hosts.value) if (h.connectAtStart) wantHost(h.id);
  // Every saved host is an action of the palette ("connect to …").
  effect(() => {
    replaceActions("host.connect.", hosts.value.map((h) => ({ id: `host.connect.${h.id}`, group: t("palette.group.hosts"), title: t("palette.connect", { name: h.name || h.host }), run: () => openSshTab(h) })));
  });
  if (settings.value.update.autoCheck)
    invoke("update_check")
      .then((info) => info && toast(t("update.available", { version: info.version }), { kind: "info", timeout: 10000 }))
      .catch(() => {});
  window.addEventListener("beforeunload", () => {
    flushConfig().catch(() => {});
  });
  return { config: config.value, activeTab: activeTab.value };
}
