// Settings: a list of 13 pages on the left, the chosen page (a module of its
// own, loaded on demand) on the right. Every change goes to the settings
// document at once and is written shortly after.
import { signal } from "@preact/signals";
import { lazyComponent } from "../../lib/lazy.jsx";
import { t } from "../../i18n/index.js";
import { Icon } from "../../ui/index.jsx";
import "./Settings.css";

export const PAGES = [
  { id: "Appearance", icon: "palette", load: () => import("./pages/AppearanceSettings.jsx") },
  { id: "Terminal", icon: "terminal", load: () => import("./pages/TerminalSettings.jsx") },
  { id: "Workspace", icon: "split", load: () => import("./pages/WorkspaceSettings.jsx") },
  { id: "Shortcut", icon: "bolt", load: () => import("./pages/ShortcutSettings.jsx") },
  { id: "Keys", icon: "key", load: () => import("./pages/KeysSettings.jsx") },
  { id: "Network", icon: "link", load: () => import("./pages/NetworkSettings.jsx") },
  { id: "Monitoring", icon: "server", load: () => import("./pages/MonitoringSettings.jsx") },
  { id: "Recording", icon: "record", load: () => import("./pages/RecordingSettings.jsx") },
  { id: "FileTransfer", icon: "folder", load: () => import("./pages/FileTransferSettings.jsx") },
  { id: "ProcessServices", icon: "menu", load: () => import("./pages/ProcessServicesSettings.jsx") },
  { id: "Plugins", icon: "plus", load: () => import("./pages/PluginsSettings.jsx") },
  { id: "Update", icon: "refresh", load: () => import("./pages/UpdateSettings.jsx") },
  { id: "About", icon: "info", load: () => import("./pages/AboutSettings.jsx") },
];

const components = Object.fromEntries(PAGES.map((p) => [p.id, lazyComponent(`${p.id}Settings`, p.load)]));
export const settingsPage = signal("Appearance");

export function Settings() {
  const Page = components[settingsPage.value] ?? components.Appearance;
  return (
    <section class="settings" data-testid="settings">
      <nav class="settings-nav" aria-label={t("view.settings")}>
        <h2>{t("view.settings")}</h2>
        {PAGES.map((p) => (
          <button type="button" key={p.id} class={settingsPage.value === p.id ? "on" : ""} data-page={p.id} onClick={() => (settingsPage.value = p.id)}>
            <Icon name={p.icon} />
            <span>{t(`settings.page.${p.id}`)}</span>
          </button>
        ))}
      </nav>
      <div class="settings-page" data-page={settingsPage.value}>
        <Page />
      </div>
    </section>
  );
}
