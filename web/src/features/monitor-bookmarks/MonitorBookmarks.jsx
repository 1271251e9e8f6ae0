// Monitor bookmarks: the live figures of the bookmarked hosts side by side
// ("monitor://changed": CPU, memory, disk, network, latency, with their
// recent history).
import { useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { formatBytes, formatPercent, formatRate, formatTime } from "../../lib/format.js";
import { hosts } from "../../stores/hosts.js";
import { hostState, monitor, snapshots } from "../../stores/connections.js";
import { bookmarks, liveBookmarks, movedBookmark, setBookmarks, withBookmark, withoutBookmark } from "../../stores/bookmarks.js";
import { settings } from "../../stores/settings.js";
import { toolSession } from "../../stores/tools.js";
import { toastError } from "../../stores/ui.js";
import { Badge, Button, EmptyState, ErrorText, IconButton, Select, Sparkline, StatusDot } from "../../ui/index.jsx";
import "./MonitorBookmarks.css";

function Figure({ label, value, points, max, warn, testId }) {
  return (
    <div class={`mfig${warn ? " mfig-warn" : ""}`} data-testid={testId}>
      <div class="mfig-top">
        <span class="mfig-label">{label}</span>
        <span class="mfig-value">{value}</span>
      </div>
      {settings.value.monitoring.showSparklines && <Sparkline points={points ?? []} max={max} width={240} height={30} label={label} stretch />}
    </div>
  );
}

function Card({ host, index, count }) {
  const state = hostState(snapshots.value[host.id]);
  const report = monitor.value[host.id];
  const m = report?.entry?.metrics;
  const h = report?.entry?.history;
  const [connecting, setConnecting] = useState(false);
  const connect = () => {
    setConnecting(true);
    toolSession(host)
      .catch((err) => toastError(err, t("monitor.connect_failed")))
      .finally(() => setConnecting(false));
  };
  const status = m?.status ?? "idle";
  return (
    <article class="mcard" data-testid="monitor-card" data-host-id={host.id} data-status={status}>
      <header class="mcard-head">
        <StatusDot state={state} />
        <h3 class="ellipsis">{host.name || host.host}</h3>
        {m?.platform && <Badge>{m.platform}</Badge>}
        <span class="grow" />
        <IconButton icon="chevron" class="rot-left" title={t("monitor.move_left")} disabled={index === 0} onClick={() => setBookmarks((l) => movedBookmark(l, host.id, -1))} />
        <IconButton icon="chevron" title={t("monitor.move_right")} disabled={index === count - 1} onClick={() => setBookmarks((l) => movedBookmark(l, host.id, 1))} />
        <IconButton icon="close" title={t("monitor.unbookmark")} onClick={() => setBookmarks((l) => withoutBookmark(l, host.id))} data-testid="monitor-remove" />
      </header>
      <div class="muted small mono ellipsis">
        {host.username}@{host.host}:{host.port}
      </div>
      {state !== "online" ? (
        <div class="mcard-off">
          <span class="muted">{t(`state.${state}`)}</span>
          <Button kind="primary" disabled={connecting || state === "connecting"} onClick={connect} data-testid="monitor-connect">
            {t("monitor.connect")}
          </Button>
        </div>
      ) : !m || status === "idle" || status === "loading" && !m.lastUpdatedAt ? (
        <div class="mcard-off muted">{t("monitor.waiting")}</div>
      ) : status === "unsupported" ? (
        <div class="mcard-off muted">{t("monitor.unsupported", { platform: m.platform ?? "" })}</div>
      ) : (
        <div class="mfigs">
          <Figure label={t("monitor.cpu")} value={formatPercent(m.cpuPercent)} points={h?.cpu} max={100} warn={m.cpuPercent >= settings.value.monitoring.warnCpuPercent} testId="monitor-cpu" />
          <Figure label={t("monitor.memory")} value={`${formatPercent(m.memory?.percent)} · ${formatBytes(m.memory?.used)} / ${formatBytes(m.memory?.total)}`} points={h?.memory} max={100} testId="monitor-memory" />
          <Figure label={t("monitor.network")} value={`↓ ${formatRate(m.network?.rxBytesPerSec)} ↑ ${formatRate(m.network?.txBytesPerSec)}`} points={h?.network} testId="monitor-network" />
          <div class="mfig-row">
            <span>
              {t("monitor.disk")} <strong>{formatPercent(m.disk?.percent)}</strong> <span class="muted">{formatBytes(m.disk?.used)} / {formatBytes(m.disk?.total)}</span>
            </span>
            <span>
              {t("monitor.latency")} <strong>{report.latencyMs != null ? `${Math.round(report.latencyMs)} ms` : "—"}</strong>
            </span>
          </div>
          {m.error && <ErrorText error={m.error} />}
          <div class="muted small">{m.lastUpdatedAt ? t("monitor.updated", { time: formatTime(m.lastUpdatedAt) }) : ""}</div>
        </div>
      )}
    </article>
  );
}

export function MonitorBookmarks() {
  const [pick, setPick] = useState("");
  const list = liveBookmarks(bookmarks.value, hosts.value);
  const shown = list.map((id) => hosts.value.find((h) => h.id === id));
  const rest = hosts.value.filter((h) => !list.includes(h.id));
  return (
    <section class="monitor-view" data-testid="monitor-bookmarks">
      <div class="toolbar monitor-bar">
        <h2 class="toolbar-title">{t("monitor.bookmarks")}</h2>
        {rest.length > 0 && (
          <>
            <Select value={pick} onChange={setPick} options={[{ value: "", label: t("monitor.pick_host") }, ...rest.map((h) => ({ value: h.id, label: h.name || h.host }))]} data-testid="monitor-pick" />
            <Button icon="star" disabled={!pick} onClick={() => (setBookmarks((l) => withBookmark(l, pick)), setPick(""))} data-testid="monitor-add">
              {t("monitor.bookmark")}
            </Button>
          </>
        )}
      </div>
      {!settings.value.monitoring.enabled && <div class="monitor-note muted">{t("monitor.disabled")}</div>}
      {shown.length === 0 ? (
        <EmptyState icon="gauge" title={t("monitor.empty_title")}>
          {t("monitor.empty_text")}
        </EmptyState>
      ) : (
        <div class="mcards">
          {shown.map((h, i) => (
            <Card host={h} key={h.id} index={i} count={shown.length} />
          ))}
        </div>
      )}
    </section>
  );
}
