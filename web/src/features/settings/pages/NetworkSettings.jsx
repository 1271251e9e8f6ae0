import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { Button, ErrorText, Field, IconButton, NumberInput, Select, TextInput } from "../../../ui/index.jsx";
import { newId } from "../../../stores/hosts.js";
import { forgetProxyPassword, withVaultPassword } from "../../../stores/proxies.js";
import { setSetting, settings } from "../../../stores/settings.js";
import { Page, Row } from "../parts.jsx";

function ProfileForm({ onAdd }) {
  const [p, setP] = useState({ name: "", kind: "socks5", host: "127.0.0.1", port: 1080, username: "", password: "" });
  const [error, setError] = useState(null);
  const set = (k) => (v) => setP((x) => ({ ...x, [k]: v }));
  const ok = p.host.trim() && Number.isInteger(p.port) && p.port > 0 && p.port < 65536;
  // The password goes into the vault; the profile only names it.
  const add = async () => {
    const { password, ...rest } = p;
    try {
      onAdd(await withVaultPassword({ id: newId("proxy"), ...rest, host: p.host.trim(), username: p.username || null }, password));
      setP((x) => ({ ...x, password: "" }));
      setError(null);
    } catch (err) {
      setError(err);
    }
  };
  return (
    <div class="form-grid proxy-form">
      <Field label={t("proxy.name")}>
        <TextInput value={p.name} onInput={set("name")} />
      </Field>
      <Field label={t("proxy.kind")}>
        <Select value={p.kind} onChange={set("kind")} options={[{ value: "socks5", label: "SOCKS5" }, { value: "http", label: "HTTP CONNECT" }]} />
      </Field>
      <Field label={t("proxy.host")}>
        <TextInput value={p.host} onInput={set("host")} />
      </Field>
      <Field label={t("proxy.port")}>
        <NumberInput value={p.port} onInput={set("port")} min={1} max={65535} />
      </Field>
      <Field label={t("proxy.username")}>
        <TextInput value={p.username} onInput={set("username")} autoComplete="off" />
      </Field>
      <Field label={t("proxy.password")}>
        <TextInput type="password" value={p.password} onInput={set("password")} autoComplete="off" data-testid="proxy-password" />
      </Field>
      <div class="field-wide">
        <ErrorText error={error} />
        <Button kind="primary" disabled={!ok} onClick={add} data-testid="proxy-add">
          {t("proxy.add")}
        </Button>
      </div>
    </div>
  );
}

export function NetworkSettings() {
  const [system, setSystem] = useState(null);
  useEffect(() => {
    invoke("system_proxy_snapshot").then(setSystem).catch(() => {});
  }, []);
  const s = settings.value;
  const profiles = s.proxyProfiles ?? [];
  const entry = (e) => (e ? `${e.host}:${e.port}` : "—");
  return (
    <Page title={t("settings.page.Network")} intro={t("settings.network.intro")}>
      <Row label={t("settings.network.mode")} hint={t("settings.network.mode_hint")}>
        <Select
          value={s.globalProxyMode}
          onChange={(v) => setSetting(["globalProxyMode"], v)}
          options={["off", "system", "profile"].map((v) => ({ value: v, label: t(`proxy.mode.${v}`) }))}
        />
      </Row>
      {s.globalProxyMode === "profile" && (
        <Row label={t("settings.network.profile")}>
          <Select value={s.globalProxyProfileId ?? ""} onChange={(v) => setSetting(["globalProxyProfileId"], v || null)} options={[{ value: "", label: t("proxy.choose") }, ...profiles.map((p) => ({ value: p.id, label: p.name || `${p.host}:${p.port}` }))]} />
        </Row>
      )}
      <h3 class="section-title">{t("settings.network.system")}</h3>
      {system ? (
        <dl class="facts">
          <dt>HTTP</dt>
          <dd>{entry(system.http)}</dd>
          <dt>HTTPS</dt>
          <dd>{entry(system.https)}</dd>
          <dt>SOCKS</dt>
          <dd>{entry(system.socks)}</dd>
        </dl>
      ) : (
        <p class="muted">{t("common.loading")}</p>
      )}
      <h3 class="section-title">{t("settings.network.profiles")}</h3>
      <p class="muted">{t("settings.network.password_note")}</p>
      <ul class="plain-list">
        {profiles.map((p) => (
          <li key={p.id}>
            <span>
              {p.name || t("proxy.unnamed")} · {p.kind} {p.host}:{p.port}
            </span>
            <IconButton
              icon="trash"
              title={t("common.delete")}
              onClick={() => {
                setSetting(["proxyProfiles"], profiles.filter((x) => x.id !== p.id));
                forgetProxyPassword(p);
              }}
            />
          </li>
        ))}
      </ul>
      <ProfileForm onAdd={(p) => setSetting(["proxyProfiles"], [...(settings.value.proxyProfiles ?? []), p])} />
    </Page>
  );
}
