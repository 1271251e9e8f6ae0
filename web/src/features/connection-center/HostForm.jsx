// Adding and editing a saved host: address, login, authentication (key file
// with its passphrase in the vault, password in the vault, agent), jump
// chain, proxy, group and the connect-at-start mark. The record goes to the
// settings document (store_write); secrets go to the vault only.
import { useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { lazyComponent } from "../../lib/lazy.jsx";
import { t } from "../../i18n/index.js";
import { Button, Dialog, ErrorText, Field, IconButton, NumberInput, Segmented, Select, TextArea, TextInput, Toggle } from "../../ui/index.jsx";
import { emptyHostForm, formOfHost, groups, hostOfForm, hosts, newId, passphraseSecretId, passwordSecretId, saveHost, validateHostForm } from "../../stores/hosts.js";
import { settings } from "../../stores/settings.js";
import { openModal, toast } from "../../stores/ui.js";

const JumpChainEditor = lazyComponent("jumpChain", () => import("./jumpChain.jsx"), "JumpChainEditor");

function HostFormDialog({ host, close }) {
  const editing = !!host;
  const [form, setForm] = useState(() => (host ? formOfHost(host, settings.value.hostProxyRules) : emptyHostForm()));
  const [errors, setErrors] = useState({});
  const [failure, setFailure] = useState(null);
  const [busy, setBusy] = useState(false);
  const set = (key) => (value) => setForm((f) => ({ ...f, [key]: value }));
  const profiles = settings.value.proxyProfiles ?? [];

  const pickKey = async () => {
    try {
      const path = await invoke("pick_local_file", { title: t("host.pick_key") });
      if (typeof path === "string" && path) set("keyPath")(path);
    } catch (err) {
      setFailure(err);
    }
  };

  const save = async (e) => {
    e?.preventDefault();
    const found = validateHostForm(form, hosts.value);
    setErrors(found);
    if (Object.keys(found).length) return;
    setBusy(true);
    try {
      const id = form.id || newId();
      if (form.secret) {
        const secretId = form.authType === "password" ? passwordSecretId(id) : passphraseSecretId(id);
        await invoke("vault_set", { id: secretId, secret: form.secret });
      }
      const record = hostOfForm(form, id);
      const rule = form.proxyMode === "profile" ? { mode: "profile", profileId: form.proxyProfileId } : { mode: form.proxyMode };
      saveHost(record, rule);
      toast(editing ? t("host.saved") : t("host.added", { name: record.name }), { kind: "success" });
      close(record);
    } catch (err) {
      setFailure(err);
    } finally {
      setBusy(false);
    }
  };

  const groupOptions = [{ value: "", label: t("host.no_group") }, ...groups.value.map((g) => ({ value: g, label: g }))];
  if (form.group && !groups.value.includes(form.group)) groupOptions.push({ value: form.group, label: form.group });

  return (
    <form onSubmit={save} class="host-form" data-testid="host-form">
      <Dialog title={editing ? t("host.edit_title") : t("host.add_title")} onClose={() => close(null)} wide>
        <div class="form-grid">
          <Field label={t("host.name")} hint={t("host.name_hint")}>
            <TextInput value={form.name} onInput={set("name")} name="name" />
          </Field>
          <Field label={t("host.group")}>
            <Select value={form.group} onChange={set("group")} options={groupOptions} name="group" />
          </Field>
          <Field label={t("host.address")} error={errors.host}>
            <TextInput value={form.host} onInput={set("host")} name="host" placeholder="example.com" autoFocus />
          </Field>
          <Field label={t("host.port")} error={errors.port}>
            <NumberInput value={form.port} onInput={set("port")} min={1} max={65535} name="port" />
          </Field>
          <Field label={t("host.username")} error={errors.username}>
            <TextInput value={form.username} onInput={set("username")} name="username" />
          </Field>
          <Field label={t("host.auth")}>
            <Segmented
              value={form.authType}
              onChange={(v) => setForm((f) => ({ ...f, authType: v, secret: "" }))}
              options={[
                { value: "key", label: t("host.auth_key") },
                { value: "password", label: t("host.auth_password") },
                { value: "agent", label: t("host.auth_agent") },
              ]}
            />
          </Field>
          {form.authType === "key" && (
            <Field label={t("host.key_path")} error={errors.keyPath} wide>
              <div class="input-row">
                <TextInput value={form.keyPath} onInput={set("keyPath")} name="keyPath" placeholder="~/.ssh/id_ed25519" />
                <Button onClick={pickKey} icon="folder">
                  {t("common.browse")}
                </Button>
              </div>
            </Field>
          )}
          {form.authType === "key" && (
            <Field label={t("host.passphrase")} hint={editing ? t("host.secret_keep") : t("host.passphrase_hint")}>
              <TextInput type="password" value={form.secret} onInput={set("secret")} name="passphrase" autoComplete="off" />
            </Field>
          )}
          {form.authType === "password" && (
            <Field label={t("host.password")} hint={editing ? t("host.secret_keep") : t("host.password_hint")}>
              <TextInput type="password" value={form.secret} onInput={set("secret")} name="password" autoComplete="off" />
            </Field>
          )}
          {form.authType === "agent" && <div class="muted field-wide">{t("host.agent_hint")}</div>}
          <Field label={t("host.jump_chain")} error={errors.jumpChain} wide>
            <JumpChainEditor value={form.jumpChain} onChange={set("jumpChain")} hosts={hosts.value} selfId={form.id} />
          </Field>
          <Field label={t("host.proxy")}>
            <Select
              value={form.proxyMode}
              onChange={set("proxyMode")}
              name="proxyMode"
              options={[
                { value: "global", label: t("proxy.mode.global") },
                { value: "off", label: t("proxy.mode.off") },
                { value: "system", label: t("proxy.mode.system") },
                { value: "profile", label: t("proxy.mode.profile") },
              ]}
            />
          </Field>
          {form.proxyMode === "profile" ? (
            <Field label={t("host.proxy_profile")}>
              <Select
                value={form.proxyProfileId}
                onChange={set("proxyProfileId")}
                options={[{ value: "", label: t("proxy.choose") }, ...profiles.map((p) => ({ value: p.id, label: `${p.name || p.host} (${p.kind})` }))]}
              />
            </Field>
          ) : (
            <div />
          )}
          <div class="field-wide form-toggles">
            <Toggle checked={form.connectAtStart} onChange={set("connectAtStart")} label={t("host.connect_at_start")} />
          </div>
          <details class="advanced">
            <summary>{t("host.advanced")}</summary>
            <div class="advanced-body">
              <Toggle checked={form.agentForwarding} onChange={set("agentForwarding")} label={t("host.agent_forwarding")} />
              <Field label={t("host.pre_script")} hint={t("host.pre_script_hint")} wide>
                <TextArea value={form.preConnectScript} onInput={set("preConnectScript")} rows={2} />
              </Field>
              <Field label={t("host.post_script")} hint={t("host.post_script_hint")} wide>
                <TextArea value={form.postConnectScript} onInput={set("postConnectScript")} rows={2} />
              </Field>
            </div>
          </details>
        </div>
        <ErrorText error={failure} />
        <div class="dialog-foot">
          <Button onClick={() => close(null)}>{t("common.cancel")}</Button>
          <Button kind="primary" type="submit" disabled={busy} data-testid="host-save">
            {t("common.save")}
          </Button>
        </div>
      </Dialog>
    </form>
  );
}

export function editHost(host) {
  return openModal((close) => <HostFormDialog host={host} close={close} />, { dismissable: false });
}

function GroupDialog({ close }) {
  const [name, setName] = useState("");
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        if (name.trim()) close(name.trim());
      }}
    >
      <Dialog title={t("group.add_title")} onClose={() => close(null)}>
        <Field label={t("group.name")}>
          <TextInput value={name} onInput={setName} autoFocus data-testid="group-name" />
        </Field>
        <div class="dialog-foot">
          <Button onClick={() => close(null)}>{t("common.cancel")}</Button>
          <Button kind="primary" type="submit" disabled={!name.trim()}>
            {t("common.add")}
          </Button>
        </div>
      </Dialog>
    </form>
  );
}

export function askGroupName() {
  return openModal((close) => <GroupDialog close={close} />);
}

export { IconButton };
