// Process and service tools of one host: its processes (with kill), its
// services (start, stop, restart) and its cron jobs (the user crontab edited
// and saved whole).
import { useEffect, useMemo, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { hasText, t } from "../../i18n/index.js";
import { formatPercent } from "../../lib/format.js";
import { confirmAction } from "../../lib/prompts.jsx";
import { hosts } from "../../stores/hosts.js";
import { hostState, snapshots } from "../../stores/connections.js";
import { settings } from "../../stores/settings.js";
import { filterProcesses, initSystemNote, killOutcome, toolsHost, withToolSession } from "../../stores/tools.js";
import { toast, toastError } from "../../stores/ui.js";
import { Badge, Button, EmptyState, ErrorText, Icon, IconButton, Segmented, Select, Spinner, StatusDot, TextInput, Toggle, VirtualList } from "../../ui/index.jsx";
import { CronJobs } from "./CronJobs.jsx";
import { useHostData } from "./useHostData.js";
import "./ProcessServices.css";

const ROW_HEIGHT = 30;

function Processes({ host }) {
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState({ key: "pcpu", desc: true });
  const [auto, setAuto] = useState(false);
  const [state, again] = useHostData(host, (sessionId) => invoke("list_processes", { sessionId }));
  useEffect(() => {
    if (!auto) return;
    const timer = setInterval(again, Math.max(1, settings.value.processServices.refreshSeconds) * 1000);
    return () => clearInterval(timer);
  }, [auto]);
  const rows = useMemo(() => filterProcesses(state.data ?? [], query, sort.key, sort.desc), [state.data, query, sort]);
  const kill = async (p) => {
    if (settings.value.processServices.confirmKill) {
      const ok = await confirmAction({ title: t("tools.kill_title"), text: t("tools.kill_text", { pid: p.pid, comm: p.comm }), ok: t("tools.kill"), testId: "kill-confirm" });
      if (!ok) return;
    }
    try {
      const reply = await withToolSession(host, (sessionId) => invoke("kill_process", { sessionId, pid: p.pid, graceMs: null }));
      const r = killOutcome(reply);
      toast(t(r.forced ? "tools.killed_forced" : "tools.killed", { pid: p.pid }), { kind: "success" });
    } catch (err) {
      toastError(err, t("tools.kill_failed"));
    }
    again();
  };
  const head = (key, label) => (
    <button type="button" onClick={() => setSort((s) => ({ key, desc: s.key === key ? !s.desc : key !== "comm" && key !== "user" }))} data-sort={key}>
      {label}
      {sort.key === key ? (sort.desc ? " ↓" : " ↑") : ""}
    </button>
  );
  return (
    <div class="tool-pane" data-testid="processes">
      <div class="toolbar">
        <div class="search">
          <Icon name="search" />
          <TextInput value={query} onInput={setQuery} placeholder={t("tools.filter_processes")} data-testid="process-filter" />
        </div>
        <Toggle checked={auto} onChange={setAuto} label={t("tools.auto_refresh")} />
        <IconButton icon="refresh" title={t("files.refresh")} onClick={again} data-testid="process-refresh" />
      </div>
      {state.error && <ErrorText error={state.error} />}
      <div class="prow prow-head">
        {head("pid", "PID")}
        {head("user", t("tools.col.user"))}
        {head("pcpu", "CPU")}
        {head("pmem", t("tools.col.mem"))}
        {head("etime", t("tools.col.time"))}
        {head("comm", t("tools.col.command"))}
        <span />
      </div>
      {state.loading && !state.data ? (
        <div class="tool-message">
          <Spinner />
        </div>
      ) : (
        <VirtualList
          items={rows}
          rowHeight={ROW_HEIGHT}
          class="tool-rows"
          data-testid="process-rows"
          data-count={rows.length}
          renderRow={(p) => (
            <div class="prow" key={p.pid} style={{ height: `${ROW_HEIGHT}px` }} data-pid={p.pid}>
              <span class="mono">{p.pid}</span>
              <span class="ellipsis">{p.user}</span>
              <span>{formatPercent(p.pcpu)}</span>
              <span>{formatPercent(p.pmem)}</span>
              <span class="mono small">{p.etime}</span>
              <span class="ellipsis" title={p.args || p.comm}>
                <strong>{p.comm}</strong> <span class="muted mono small">{p.args}</span>
              </span>
              <IconButton icon="close" class="danger-icon" title={t("tools.kill")} onClick={() => kill(p)} data-testid="process-kill" />
            </div>
          )}
        />
      )}
      <div class="tool-foot muted small">{t("tools.process_count", { shown: rows.length, total: state.data?.length ?? 0 })}</div>
    </div>
  );
}

const STATE_KIND = { running: "ok", failed: "danger", stopped: "plain", unknown: "plain" };

function Services({ host }) {
  const [query, setQuery] = useState("");
  const [busy, setBusy] = useState(null);
  const [state, again] = useHostData(host, async (sessionId) => {
    const [probe, list] = await Promise.all([invoke("probe_init_system", { sessionId }), invoke("list_services", { sessionId })]);
    return { probe, list };
  });
  const rows = useMemo(() => {
    const q = query.trim().toLowerCase();
    const list = state.data?.list ?? [];
    return q ? list.filter((s) => `${s.name} ${s.description}`.toLowerCase().includes(q)) : list;
  }, [state.data, query]);
  const act = async (s, action) => {
    if (action !== "start" && !(await confirmAction({ title: t(`tools.svc.${action}`), text: t("tools.svc_confirm", { action: t(`tools.svc.${action}`), name: s.name }), ok: t(`tools.svc.${action}`), kind: "primary", testId: "service-confirm" }))) return;
    setBusy(`${s.name}:${action}`);
    try {
      await withToolSession(host, (sessionId) => invoke("service_action", { sessionId, name: s.name, action }));
      toast(t("tools.svc_done", { action: t(`tools.svc.${action}`), name: s.name }), { kind: "success" });
    } catch (err) {
      toastError(err, t("tools.svc_failed", { name: s.name }));
    } finally {
      setBusy(null);
      again();
    }
  };
  return (
    <div class="tool-pane" data-testid="services">
      <div class="toolbar">
        <div class="search">
          <Icon name="search" />
          <TextInput value={query} onInput={setQuery} placeholder={t("tools.filter_services")} data-testid="service-filter" />
        </div>
        {state.data?.probe && (
          <Badge kind="accent">
            <span title={state.data.probe.probe}>{state.data.probe.backend}</span>
          </Badge>
        )}
        <IconButton icon="refresh" title={t("files.refresh")} onClick={again} data-testid="service-refresh" />
      </div>
      {state.error && <ErrorText error={state.error} />}
      {state.loading && !state.data ? (
        <div class="tool-message">
          <Spinner />
        </div>
      ) : (
        <VirtualList
          items={rows}
          rowHeight={40}
          class="tool-rows"
          data-testid="service-rows"
          data-count={rows.length}
          renderRow={(s) => (
            <div class="svc-row" key={s.name} style={{ height: "40px" }} data-service={s.name} data-state={s.state}>
              <div class="svc-main">
                <div class="ellipsis">
                  <strong>{s.name}</strong> <Badge kind={STATE_KIND[s.state] ?? "plain"}>{hasText(`tools.state.${s.state}`) ? t(`tools.state.${s.state}`) : s.state}</Badge>{" "}
                  {s.enabled !== "unknown" && <span class="muted small">{s.enabled}</span>}
                </div>
                <div class="muted small ellipsis">{s.description}</div>
              </div>
              {["start", "stop", "restart"].map((a) => (
                <Button key={a} disabled={busy !== null} onClick={() => act(s, a)} data-action={a}>
                  {busy === `${s.name}:${a}` ? <Spinner /> : t(`tools.svc.${a}`)}
                </Button>
              ))}
            </div>
          )}
        />
      )}
      <div class="tool-foot muted small" title={state.data?.probe?.probe} data-testid="services-note">
        {initSystemNote(state.data?.probe)}
      </div>
    </div>
  );
}

export function ProcessServices() {
  const [tab, setTab] = useState("processes");
  const list = hosts.value;
  const chosen = list.find((h) => h.id === toolsHost.value) ?? null;
  return (
    <section class="tools" data-testid="process-services">
      <div class="toolbar tools-bar">
        <Select value={chosen?.id ?? ""} onChange={(v) => (toolsHost.value = v || null)} options={[{ value: "", label: t("tools.pick_host") }, ...list.map((h) => ({ value: h.id, label: h.name || h.host }))]} data-testid="tools-host" />
        {chosen && <StatusDot state={hostState(snapshots.value[chosen.id])} />}
        <span class="grow" />
        <Segmented
          value={tab}
          onChange={setTab}
          options={[
            { value: "processes", label: t("tools.processes") },
            { value: "services", label: t("tools.services") },
            { value: "cron", label: t("tools.cron") },
          ]}
        />
      </div>
      {!chosen ? (
        <EmptyState icon="cpu" title={t("tools.empty_title")}>
          {list.length ? t("tools.empty_text") : t("files.no_hosts")}
        </EmptyState>
      ) : tab === "processes" ? (
        <Processes host={chosen} key={chosen.id} />
      ) : tab === "services" ? (
        <Services host={chosen} key={chosen.id} />
      ) : (
        <CronJobs host={chosen} key={chosen.id} />
      )}
    </section>
  );
}
