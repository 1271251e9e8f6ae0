// The file workspace: a strip of opened hosts, and for the shown host its
// local folder and its remote (SFTP) folder side by side. Entries dragged
// from one pane onto the other become transfers (handed to the transfer
// queue, shown under the panes); files open in the preview, the built-in editor or another program.
// The compare of the shown host's two folders and the sync rules take the
// panes' place (a module of their own).
import { useEffect, useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { hosts } from "../../stores/hosts.js";
import { activeWorkspace, closeWorkspace, fileSessionLost, openWorkspace, pane, workspaces } from "../../stores/files.js";
import { slotState, snapshots } from "../../stores/connections.js";
import { compare, filesMode, initSync, openCompare } from "../../stores/sync.js";
import { lazyComponent } from "../../lib/lazy.jsx";
import { registerActions } from "../../stores/ui.js";
import { Button, EmptyState, ErrorText, IconButton, Select, Spinner, StatusDot } from "../../ui/index.jsx";
import { FilePane } from "./FilePane.jsx";
import { TransferQueue } from "./TransferQueue.jsx";
import "./FileTransfer.css";

const ComparePanel = lazyComponent("SyncViews", () => import("../sync/SyncViews.jsx"), "ComparePanel");
const SyncRules = lazyComponent("SyncViews", () => import("../sync/SyncViews.jsx"), "SyncRules");

function HostStrip() {
  const opened = workspaces.value;
  const [pick, setPick] = useState("");
  const closed = hosts.value.filter((h) => !opened.some((w) => w.hostId === h.id));
  const active = opened.find((w) => w.hostId === activeWorkspace.value) ?? null;
  return (
    <div class="files-strip" role="tablist">
      {opened.map((w) => {
        const host = hosts.value.find((h) => h.id === w.hostId);
        const state = workspaceState(w);
        return (
          <div class={`files-tab${activeWorkspace.value === w.hostId ? " on" : ""}`} key={w.hostId} data-host-id={w.hostId} data-state={state} role="tab" aria-selected={activeWorkspace.value === w.hostId}>
            <button type="button" class="files-tab-title" onClick={() => showHost(w.hostId)}>
              <StatusDot state={state} />
              <span>{host?.name ?? w.hostId}</span>
            </button>
            <IconButton icon="close" title={t("files.close_host")} onClick={() => closeWorkspace(w.hostId)} data-testid="files-host-close" />
          </div>
        );
      })}
      <div class="files-sync">
        {active?.status === "online" && (
          <Button icon="sync" class={filesMode.value === "compare" ? "on" : ""} onClick={() => compareShown(active)} data-testid="files-compare">
            {t("sync.compare")}
          </Button>
        )}
        <Button icon="sync" class={filesMode.value === "rules" ? "on" : ""} onClick={() => (filesMode.value = filesMode.value === "rules" ? "files" : "rules")} data-testid="files-sync-rules">
          {t("sync.rules")}
        </Button>
      </div>
      {closed.length > 0 && (
        <div class="files-open">
          <Select value={pick} onChange={setPick} options={[{ value: "", label: t("files.pick_host") }, ...closed.map((h) => ({ value: h.id, label: h.name || h.host }))]} data-testid="files-host-pick" />
          <Button icon="folder" disabled={!pick} onClick={() => (openHost(pick), setPick(""))} data-testid="files-host-open">
            {t("files.open_host")}
          </Button>
        </div>
      )}
    </div>
  );
}

// The dot of a host's tab: the state of the host's file connection once the
// workspace has one (a dropped connection turns it from green).
function workspaceState(w) {
  if (w.status !== "online") return w.status === "error" ? "error" : "connecting";
  if (!fileSessionLost(w.hostId)) return "online";
  const slot = slotState(snapshots.value[w.hostId]?.file);
  return slot === "online" ? "connecting" : slot;
}

// Another host's tab shows its panes (the compare panel belongs to one host).
function showHost(hostId) {
  if (filesMode.peek() === "compare" && compare.peek()?.hostId !== hostId) filesMode.value = "files";
  activeWorkspace.value = hostId;
}

// The compare panel on the host's two folders (as the panes show them); a
// compare already open on that host is shown as it was.
function compareShown(w) {
  const c = compare.peek();
  if (filesMode.peek() === "compare") filesMode.value = "files";
  else if (c && c.hostId === w.hostId && c.sessionId === w.sessionId) filesMode.value = "compare";
  else openCompare({ hostId: w.hostId, sessionId: w.sessionId, localPath: pane(w.hostId, "local").path, remotePath: pane(w.hostId, "remote").path });
}

export function openHost(hostId) {
  const host = hosts.value.find((h) => h.id === hostId);
  if (host) openWorkspace(host);
}

function Workspace({ w }) {
  const host = hosts.value.find((h) => h.id === w.hostId);
  return (
    <div class="files-panes" data-testid="file-workspace" data-host-id={w.hostId}>
      <FilePane hostId={w.hostId} side="local" title={t("files.local")} />
      {w.status === "online" ? (
        <FilePane hostId={w.hostId} side="remote" title={host?.name ?? w.hostId} />
      ) : (
        <section class="fpane fpane-waiting" data-side="remote">
          {w.status === "error" ? (
            <div class="fpane-message">
              <ErrorText error={w.error} />
              <Button kind="primary" icon="refresh" onClick={() => host && openWorkspace(host)} data-testid="files-retry">
                {t("files.retry")}
              </Button>
            </div>
          ) : (
            <div class="fpane-message">
              <Spinner /> {t("files.connecting", { name: host?.name ?? w.hostId })}
            </div>
          )}
        </section>
      )}
    </div>
  );
}

export function FileTransfer() {
  const w = workspaces.value.find((x) => x.hostId === activeWorkspace.value) ?? null;
  useEffect(
    () =>
      registerActions(
        hosts.value.map((h) => ({ id: `files.open.${h.id}`, group: t("palette.group.files"), title: t("files.open_action", { name: h.name || h.host }), run: () => openHost(h.id) })),
      ),
    [hosts.value],
  );
  useEffect(() => {
    initSync().catch(() => {});
  }, []);
  const list = hosts.value;
  const mode = filesMode.value;
  return (
    <section class="files" data-testid="file-transfer">
      <HostStrip />
      {mode === "rules" ? (
        <SyncRules />
      ) : mode === "compare" && compare.value ? (
        <ComparePanel />
      ) : w ? (
        <Workspace w={w} />
      ) : (
        <div class="files-empty">
          <EmptyState icon="folder" title={t("files.empty_title")}>
            {list.length === 0 ? t("files.no_hosts") : t("files.empty_text")}
          </EmptyState>
          <div class="files-empty-hosts">
            {list.map((h) => (
              <Button key={h.id} icon="server" onClick={() => openHost(h.id)} data-testid="files-open-host" data-host-id={h.id}>
                {h.name || h.host}
              </Button>
            ))}
          </div>
        </div>
      )}
      <TransferQueue />
    </section>
  );
}
