// The connection center: the saved hosts by group with search, their state,
// monitor figures and forwards; adding, editing, duplicating and deleting
// hosts; quick connect and the import of ~/.ssh/config. A saved host connects
// only when the user asks (or when marked "connect at start").
import { useEffect, useMemo, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { lazyComponent } from "../../lib/lazy.jsx";
import { formatBytes, formatPercent, formatRate } from "../../lib/format.js";
import { t } from "../../i18n/index.js";
import { Badge, Button, EmptyState, ErrorText, Icon, IconButton, Sparkline, StatusDot, TextInput, VirtualList } from "../../ui/index.jsx";
import { deleteHost, duplicateHost, groupHosts, groups, hosts, setGroups, addHosts } from "../../stores/hosts.js";
import { forwardState, hostState, monitor, progress, snapshots } from "../../stores/connections.js";
import { settings } from "../../stores/settings.js";
import { openModal, registerActions, toast, toastError } from "../../stores/ui.js";
import { dropHostPanes, openSerialTab, openSshTab, panes } from "../../stores/workspace.js";
import { openContextMenu } from "../../stores/menu.js";
import { askGroupName, editHost } from "./HostForm.jsx";
import { importSshConfig, quickConnect } from "./dialogs.jsx";
import { describeError } from "../../lib/errors.js";
import "./ConnectionCenter.css";

const SessionConfig = lazyComponent("SessionConfig", () => import("../session-config/SessionConfig.jsx"));
const SerialSessionDialog = lazyComponent("SerialSessionDialog", () => import("../serial/SerialSessionDialog.jsx"));

const ROW_HEIGHT = 58;
const STAGE = { connecting: "progress.connecting", authenticating: "progress.authenticating", established: "progress.established" };

export function openSessionConfig(host) {
  return openModal((close) => <SessionConfig host={host} close={close} />, { wide: true });
}

export function openSerialDialog() {
  return openModal((close) => <SerialSessionDialog close={close} onOpen={(id, path) => openSerialTab(id, path)} />);
}

async function confirmDelete(host) {
  const ok = await openModal((close) => (
    <div class="dialog" role="dialog" aria-label={t("host.delete_title")} data-testid="confirm-delete">
      <header class="dialog-head">
        <h2>{t("host.delete_title")}</h2>
      </header>
      <div class="dialog-body">{t("host.delete_text", { name: host.name })}</div>
      <footer class="dialog-foot">
        <Button onClick={() => close(false)}>{t("common.cancel")}</Button>
        <Button kind="danger" onClick={() => close(true)} data-testid="confirm-delete-ok">
          {t("common.delete")}
        </Button>
      </footer>
    </div>
  ));
  if (!ok) return;
  await dropHostPanes(host.id);
  deleteHost(host.id);
  for (const id of [host.auth?.passwordId, host.auth?.passphraseId]) if (id) invoke("vault_delete", { id }).catch(() => {});
  toast(t("host.deleted", { name: host.name }), { kind: "success" });
}

async function disconnect(host) {
  await dropHostPanes(host.id);
  await invoke("connection_disconnect", { hostId: host.id }).catch((err) => {
    if (err?.code !== "ssh.connection_superseded") toastError(err, t("host.disconnect_failed"));
  });
}

function hostMenu(e, host) {
  openContextMenu(e, [
    { id: "connect", label: t("host.connect"), run: () => openSshTab(host) },
    { id: "disconnect", label: t("host.disconnect"), run: () => disconnect(host) },
    "-",
    { id: "edit", label: t("host.edit"), run: () => editHost(host) },
    { id: "duplicate", label: t("host.duplicate"), run: () => addHosts([duplicateHost(hosts.value, host, t("host.copy_word"))]) },
    { id: "session-config", label: t("host.session_config"), run: () => openSessionConfig(host) },
    "-",
    { id: "delete", label: t("common.delete"), run: () => confirmDelete(host) },
  ]);
}

function progressText(host) {
  const p = progress.value[host.id];
  if (!p) return "";
  const hop = p.total > 1 ? ` (${p.hop}/${p.total})` : "";
  return `${t(STAGE[p.stage] ?? "progress.connecting")} ${p.host}:${p.port}${hop}`;
}

function stateText(state) {
  return t(`state.${state}`);
}

function HostRow({ host, selected, onSelect }) {
  const snap = snapshots.value[host.id];
  const state = hostState(snap);
  const report = monitor.value[host.id]?.entry;
  const showSpark = settings.value.monitoring.showSparklines && report?.history;
  const count = Object.values(panes.value).filter((p) => p.hostId === host.id).length;
  return (
    <div
      class={`host-row${selected ? " on" : ""}`}
      style={{ height: `${ROW_HEIGHT}px` }}
      data-host-id={host.id}
      data-state={state}
      onClick={() => onSelect(host.id)}
      onDblClick={() => openSshTab(host)}
      onContextMenu={(e) => {
        e.stopPropagation();
        hostMenu(e, host);
      }}
    >
      <StatusDot state={state} />
      <div class="host-main">
        <div class="host-name">
          {host.name}
          {host.jumpChain?.length > 0 && <Badge>{t("host.via", { count: host.jumpChain.length })}</Badge>}
          {count > 0 && <Badge kind="accent">{t("host.terminals", { count })}</Badge>}
        </div>
        <div class="host-address">
          {host.username}@{host.host}:{host.port}
          <span class="host-state">
            {" · "}
            {state === "connecting" ? progressText(host) || stateText(state) : stateText(state)}
          </span>
        </div>
      </div>
      {showSpark && (
        <div class="host-spark" title={t("monitor.cpu")}>
          <Sparkline points={report.history.cpu} max={100} label={t("monitor.cpu")} width={64} height={20} />
          <span>{formatPercent(report.metrics?.cpuPercent)}</span>
        </div>
      )}
      <div class="host-actions">
        <Button kind="primary" icon="terminal" data-testid="host-connect" onClick={(e) => (e.stopPropagation(), openSshTab(host))}>
          {t("host.connect")}
        </Button>
        <IconButton icon="menu" title={t("common.more")} data-testid="host-menu" onClick={(e) => (e.stopPropagation(), hostMenu(e, host))} />
      </div>
    </div>
  );
}

function Figure({ label, value, points, max, warn }) {
  return (
    <div class={`figure${warn ? " figure-warn" : ""}`}>
      <div class="figure-label">{label}</div>
      <div class="figure-value">{value}</div>
      {points && <Sparkline points={points} max={max} width={140} height={28} label={label} />}
    </div>
  );
}

function HostDetail({ host }) {
  const snap = snapshots.value[host.id];
  const state = hostState(snap);
  const report = monitor.value[host.id];
  const m = report?.entry?.metrics;
  const h = report?.entry?.history;
  const chain = (host.jumpChain ?? []).map((id) => hosts.value.find((x) => x.id === id)?.name ?? id);
  const error = snap?.terminal?.error;
  return (
    <aside class="host-detail" data-testid="host-detail">
      <header>
        <h2>{host.name}</h2>
        <div class="muted mono">
          {host.username}@{host.host}:{host.port}
        </div>
      </header>
      <dl class="facts">
        <dt>{t("host.state")}</dt>
        <dd>
          <StatusDot state={state} /> {state === "connecting" ? progressText(host) || stateText(state) : stateText(state)}
        </dd>
        <dt>{t("host.auth")}</dt>
        <dd>{t(`host.auth_${host.auth?.type ?? "agent"}`)}</dd>
        <dt>{t("host.jump_chain")}</dt>
        <dd>{chain.length ? chain.join(" → ") : t("jump.direct")}</dd>
        {host.group && <dt>{t("host.group")}</dt>}
        {host.group && <dd>{host.group}</dd>}
      </dl>
      {error && state !== "online" && <ErrorText error={error} />}
      <div class="detail-actions">
        <Button kind="primary" icon="terminal" onClick={() => openSshTab(host)}>
          {t("host.open_terminal")}
        </Button>
        <Button icon="forward" onClick={() => openSessionConfig(host)} data-testid="open-session-config">
          {t("host.session_config")}
        </Button>
        {state !== "offline" && <Button onClick={() => disconnect(host)}>{t("host.disconnect")}</Button>}
        <Button icon="edit" onClick={() => editHost(host)} data-testid="host-edit">
          {t("host.edit")}
        </Button>
      </div>
      <h3>{t("monitor.title")}</h3>
      {!settings.value.monitoring.enabled || state !== "online" || !m || m.status === "idle" ? (
        <div class="muted">{state === "online" ? t("monitor.waiting") : t("monitor.offline")}</div>
      ) : (
        <div class="figures">
          <Figure label={t("monitor.cpu")} value={formatPercent(m.cpuPercent)} points={h?.cpu} max={100} warn={m.cpuPercent >= settings.value.monitoring.warnCpuPercent} />
          <Figure label={t("monitor.memory")} value={`${formatPercent(m.memory?.percent)} · ${formatBytes(m.memory?.used)}`} points={h?.memory} max={100} />
          <Figure label={t("monitor.disk")} value={`${formatPercent(m.disk?.percent)} · ${formatBytes(m.disk?.total)}`} />
          <Figure label={t("monitor.network")} value={`↓ ${formatRate(m.network?.rxBytesPerSec)} ↑ ${formatRate(m.network?.txBytesPerSec)}`} points={h?.network} />
          {report.latencyMs != null && <Figure label={t("monitor.latency")} value={`${Math.round(report.latencyMs)} ms`} />}
        </div>
      )}
      <ForwardList title={t("forward.active")} forwards={(snap?.forwards ?? []).filter((f) => forwardState(f) === "running")} state="running" />
      <ForwardList title={t("forward.failed_list")} forwards={(snap?.forwards ?? []).filter((f) => forwardState(f) === "failed")} state="failed" />
    </aside>
  );
}

function ForwardList({ title, forwards, state }) {
  if (!forwards.length) return null;
  return (
    <>
      <h3>{title}</h3>
      <ul class="forward-mini" data-testid={`host-forwards-${state}`}>
        {forwards.map((f) => (
          <li key={f.id} class={`forward-mini-${state}`}>
            <Icon name={state === "failed" ? "warn" : "forward"} /> {t(`forward.kind.${f.kind}`)} {f.bindHost}:{(state === "running" && f.actualPort) || f.bindPort}
            {f.kind !== "dynamic" && ` → ${f.targetHost}:${f.targetPort}`}
            {state === "failed" && <span class="forward-mini-why"> · {describeError(f.error).message}</span>}
          </li>
        ))}
      </ul>
    </>
  );
}

export function ConnectionCenter() {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(null);
  const grouped = useMemo(() => groupHosts(hosts.value, groups.value, query), [hosts.value, groups.value, query]);
  const rows = useMemo(() => {
    const out = [];
    for (const g of grouped) {
      if (g.group || grouped.length > 1) out.push({ header: g.group || t("host.ungrouped"), count: g.hosts.length, key: `g:${g.group}` });
      for (const h of g.hosts) out.push({ host: h, key: h.id });
    }
    return out;
  }, [grouped]);
  useEffect(() => registerActions([
    { id: "connections.add", group: t("palette.group.connections"), title: t("host.add_title"), run: () => editHost(null) },
    { id: "connections.quick", group: t("palette.group.connections"), title: t("quick.title"), run: () => quickConnect() },
    { id: "connections.import", group: t("palette.group.connections"), title: t("import.title"), run: () => importSshConfig() },
    { id: "serial.open", group: t("palette.group.terminal"), title: t("serial.title"), run: () => openSerialDialog() },
  ]), []);
  const current = hosts.value.find((h) => h.id === selected) ?? null;
  return (
    <section class="connections" data-testid="connection-center">
      <div class="connections-list">
        <div class="toolbar">
          <div class="search">
            <Icon name="search" />
            <TextInput value={query} onInput={setQuery} placeholder={t("host.search")} data-testid="host-search" />
          </div>
          <Button kind="primary" icon="plus" onClick={() => editHost(null)} data-testid="host-add">
            {t("host.add")}
          </Button>
          <Button icon="bolt" onClick={() => quickConnect()} data-testid="quick-connect-open">
            {t("quick.short")}
          </Button>
          <IconButton icon="import" title={t("import.title")} onClick={() => importSshConfig()} data-testid="import-open" />
          <IconButton
            icon="folder"
            title={t("group.add_title")}
            onClick={async () => {
              const name = await askGroupName();
              if (name) setGroups([...groups.value, name]);
            }}
          />
          <IconButton icon="serial" title={t("serial.title")} onClick={() => openSerialDialog()} data-testid="serial-open" />
        </div>
        {hosts.value.length === 0 ? (
          <EmptyState icon="server" title={t("host.empty")}>
            {t("host.empty_hint")}
          </EmptyState>
        ) : rows.length === 0 ? (
          <EmptyState icon="search" title={t("host.no_match")} />
        ) : (
          <VirtualList
            class="host-list"
            items={rows}
            rowHeight={ROW_HEIGHT}
            data-testid="host-list"
            renderRow={(row) =>
              row.header ? (
                <div class="group-row" style={{ height: `${ROW_HEIGHT}px` }} key={row.key}>
                  <span>{row.header}</span>
                  <span class="muted">{row.count}</span>
                </div>
              ) : (
                <HostRow host={row.host} key={row.key} selected={row.host.id === selected} onSelect={setSelected} />
              )
            }
          />
        )}
      </div>
      {current ? (
        <HostDetail host={current} />
      ) : (
        <aside class="host-detail host-detail-empty">
          <EmptyState icon="info" title={t("host.pick")} />
        </aside>
      )}
    </section>
  );
}
