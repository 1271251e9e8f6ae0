// A host's session configuration: its port forwards (local, remote, dynamic)
// kept as tunnel rules in the settings document ("pallex-tunnels"), started
// and stopped on request, and — for remote forwards on a non-loopback bind
// host — the server's GatewayPorts probe and the offered fix.
import { useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { Badge, Button, Dialog, EmptyState, ErrorText, Field, IconButton, NumberInput, Select, TextInput } from "../../ui/index.jsx";
import { config, updateConfig } from "../../stores/settings.js";
import { forwardState, snapshots, wantHost } from "../../stores/connections.js";
import { newId } from "../../stores/hosts.js";
import { toast } from "../../stores/ui.js";
import { forwardMatches, tunnelsOf, validateTunnel, withTunnels } from "./tunnels.js";
import "./SessionConfig.css";

function TunnelForm({ hostId, onDone }) {
  const [form, setForm] = useState({ kind: "local", bindHost: "127.0.0.1", bindPort: "", targetHost: "127.0.0.1", targetPort: "", name: "" });
  const [errors, setErrors] = useState({});
  const set = (k) => (v) => setForm((f) => ({ ...f, [k]: v }));
  const add = (e) => {
    e.preventDefault();
    const found = validateTunnel(form);
    setErrors(found);
    if (Object.keys(found).length) return;
    const rule = {
      id: newId("tunnel"),
      hostId,
      name: form.name.trim(),
      kind: form.kind,
      bindHost: form.bindHost.trim(),
      bindPort: Number(form.bindPort),
      targetHost: form.kind === "dynamic" ? "" : form.targetHost.trim(),
      targetPort: form.kind === "dynamic" ? 0 : Number(form.targetPort),
    };
    updateConfig((doc) => withTunnels(doc, [...tunnelsOf(doc), rule]));
    onDone();
  };
  return (
    <form class="tunnel-form" onSubmit={add} data-testid="tunnel-form">
      <Field label={t("forward.kind")}>
        <Select
          value={form.kind}
          onChange={set("kind")}
          name="kind"
          options={[
            { value: "local", label: t("forward.kind.local") },
            { value: "remote", label: t("forward.kind.remote") },
            { value: "dynamic", label: t("forward.kind.dynamic") },
          ]}
        />
      </Field>
      <Field label={t("forward.bind_host")} error={errors.bindHost}>
        <TextInput value={form.bindHost} onInput={set("bindHost")} name="bindHost" />
      </Field>
      <Field label={t("forward.bind_port")} error={errors.bindPort}>
        <NumberInput value={form.bindPort} onInput={set("bindPort")} min={0} max={65535} name="bindPort" />
      </Field>
      {form.kind !== "dynamic" && (
        <Field label={t("forward.target_host")} error={errors.targetHost}>
          <TextInput value={form.targetHost} onInput={set("targetHost")} name="targetHost" />
        </Field>
      )}
      {form.kind !== "dynamic" && (
        <Field label={t("forward.target_port")} error={errors.targetPort}>
          <NumberInput value={form.targetPort} onInput={set("targetPort")} min={1} max={65535} name="targetPort" />
        </Field>
      )}
      <Field label={t("forward.name")}>
        <TextInput value={form.name} onInput={set("name")} name="name" />
      </Field>
      <div class="tunnel-form-actions">
        <Button onClick={onDone}>{t("common.cancel")}</Button>
        <Button kind="primary" type="submit" data-testid="tunnel-add-save">
          {t("common.add")}
        </Button>
      </div>
    </form>
  );
}

function GatewayPortsCheck({ host, rule }) {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const session = () => invoke("connection_session", { hostId: host.id, owner: "terminal" });
  const probe = async () => {
    setBusy(true);
    setError(null);
    try {
      const sessionId = await session();
      setState(await invoke("ssh_probe_remote_forward", { sessionId, bindHost: rule.bindHost }));
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  const fix = async () => {
    setBusy(true);
    try {
      const sessionId = await session();
      const done = await invoke("ssh_apply_remote_forward_config", { sessionId });
      toast(t("gateway.fixed", { file: done.writtenTo ?? "" }), { kind: "success" });
      setState(await invoke("ssh_probe_remote_forward", { sessionId, bindHost: rule.bindHost }));
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="gateway">
      <Button onClick={probe} disabled={busy} data-testid="gateway-probe">
        {t("gateway.probe")}
      </Button>
      {state && (
        <span class={state.bindHostSupported ? "ok-text" : "bad-text"}>
          {state.bindHostSupported ? t("gateway.ok", { value: state.gatewayPorts ?? "?" }) : state.limitationMessage || t("gateway.limited", { value: state.gatewayPorts ?? "?" })}
        </span>
      )}
      {state && !state.bindHostSupported && state.canAutoFix && (
        <Button kind="danger" onClick={fix} disabled={busy}>
          {t("gateway.fix")}
        </Button>
      )}
      <ErrorText error={error} />
    </div>
  );
}

function TunnelRow({ host, rule, forward }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      wantHost(host.id);
      const spec = { kind: rule.kind, bindHost: rule.bindHost, bindPort: rule.bindPort, targetHost: rule.targetHost, targetPort: rule.targetPort };
      const info = await invoke("connection_forward_start", { hostId: host.id, spec, ruleId: rule.id, host });
      toast(t("forward.started", { port: info.actualPort || info.bindPort }), { kind: "success" });
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  const state = forwardState(forward);
  const listed = state !== "stopped";
  const stop = async () => {
    setBusy(true);
    try {
      await invoke("connection_forward_stop", { hostId: host.id, forwardId: forward.id });
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    if (listed) await stop();
    updateConfig((doc) => withTunnels(doc, tunnelsOf(doc).filter((r) => r.id !== rule.id)));
  };
  const loopback = ["127.0.0.1", "localhost", "::1", ""].includes(rule.bindHost);
  return (
    <li class="tunnel" data-tunnel-id={rule.id} data-state={state}>
      <div class="tunnel-main">
        <Badge kind={state === "running" ? "ok" : state === "failed" ? "danger" : "plain"}>{t(`forward.kind.${rule.kind}`)}</Badge>
        <span class="mono">
          {rule.bindHost}:{(state === "running" && forward.actualPort) || rule.bindPort}
          {rule.kind !== "dynamic" && ` → ${rule.targetHost}:${rule.targetPort}`}
        </span>
        {rule.name && <span class="muted">{rule.name}</span>}
        <span class={`tunnel-state tunnel-state-${state}`} data-testid="tunnel-state">
          {state === "running" ? t("forward.running", { port: forward.actualPort || forward.bindPort }) : t(`forward.state.${state}`)}
        </span>
      </div>
      <div class="tunnel-actions">
        {state === "failed" && (
          <Button kind="primary" onClick={start} disabled={busy} data-testid="tunnel-retry">
            {t("forward.retry")}
          </Button>
        )}
        {listed ? (
          <Button onClick={stop} disabled={busy} data-testid="tunnel-stop">
            {t("forward.stop")}
          </Button>
        ) : (
          <Button kind="primary" onClick={start} disabled={busy} data-testid="tunnel-start">
            {t("forward.start")}
          </Button>
        )}
        <IconButton icon="trash" title={t("common.delete")} onClick={remove} />
      </div>
      {rule.kind === "remote" && !loopback && <GatewayPortsCheck host={host} rule={rule} />}
      {state === "failed" ? <ErrorText error={forward.error} /> : <ErrorText error={error} />}
    </li>
  );
}

export function SessionConfig({ host, close }) {
  const [adding, setAdding] = useState(false);
  const rules = tunnelsOf(config.value).filter((r) => r.hostId === host.id);
  const forwards = snapshots.value[host.id]?.forwards ?? [];
  return (
    <Dialog title={t("session.title", { name: host.name })} onClose={() => close()} wide testId="session-config">
      <h3 class="section-title">{t("forward.title")}</h3>
      <p class="muted">{t("forward.hint")}</p>
      {rules.length === 0 && !adding && <EmptyState icon="forward" title={t("forward.none")} />}
      <ul class="tunnels">
        {rules.map((rule) => (
          <TunnelRow key={rule.id} host={host} rule={rule} forward={forwards.find((f) => forwardMatches(f, rule))} />
        ))}
      </ul>
      {adding ? (
        <TunnelForm hostId={host.id} onDone={() => setAdding(false)} />
      ) : (
        <Button icon="plus" onClick={() => setAdding(true)} data-testid="tunnel-add">
          {t("forward.add")}
        </Button>
      )}
    </Dialog>
  );
}
