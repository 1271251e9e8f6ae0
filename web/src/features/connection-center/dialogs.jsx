// Quick connect (a host of this run only, its password kept in memory by the
// backend) and the import of ~/.ssh/config.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { parseQuickTarget } from "../../lib/format.js";
import { t } from "../../i18n/index.js";
import { Button, Dialog, EmptyState, ErrorText, Field, Segmented, Spinner, TextInput } from "../../ui/index.jsx";
import { addHosts, hosts, hostsFromSshConfig, newId, quickHosts } from "../../stores/hosts.js";
import { openModal, toast } from "../../stores/ui.js";
import { openSshTab } from "../../stores/workspace.js";

function QuickConnectDialog({ close }) {
  const [target, setTarget] = useState("");
  const [auth, setAuth] = useState("password");
  const [secret, setSecret] = useState("");
  const [keyPath, setKeyPath] = useState("");
  const [error, setError] = useState(null);
  const parsed = parseQuickTarget(target);
  const submit = async (e) => {
    e.preventDefault();
    if (!parsed || !parsed.username) {
      setError({ code: "", detail: "", message: t("quick.bad_target") });
      return;
    }
    try {
      const id = newId("quick");
      const host = { id, name: `${parsed.username}@${parsed.host}`, host: parsed.host, port: parsed.port, username: parsed.username, auth: { type: auth } };
      if (auth === "password") {
        host.auth.passwordId = `${id}-password`;
        await invoke("connection_quick_secret", { id: host.auth.passwordId, secret });
      } else if (auth === "key") {
        host.auth.keyPath = keyPath;
        if (secret) {
          host.auth.passphraseId = `${id}-passphrase`;
          await invoke("connection_quick_secret", { id: host.auth.passphraseId, secret });
        }
      }
      quickHosts.value = [...quickHosts.value, host];
      openSshTab(host);
      close(host);
    } catch (err) {
      setError(err);
    }
  };
  return (
    <form onSubmit={submit}>
      <Dialog title={t("quick.title")} onClose={() => close(null)} testId="quick-connect">
        <Field label={t("quick.target")} hint={t("quick.target_hint")} error={target && !parsed ? "quick.bad_target" : null}>
          <TextInput value={target} onInput={setTarget} placeholder="user@host:22" autoFocus data-testid="quick-target" />
        </Field>
        <Field label={t("host.auth")}>
          <Segmented
            value={auth}
            onChange={setAuth}
            options={[
              { value: "password", label: t("host.auth_password") },
              { value: "key", label: t("host.auth_key") },
              { value: "agent", label: t("host.auth_agent") },
            ]}
          />
        </Field>
        {auth === "key" && (
          <Field label={t("host.key_path")}>
            <TextInput value={keyPath} onInput={setKeyPath} placeholder="~/.ssh/id_ed25519" />
          </Field>
        )}
        {auth !== "agent" && (
          <Field label={auth === "password" ? t("host.password") : t("host.passphrase")} hint={t("quick.secret_hint")}>
            <TextInput type="password" value={secret} onInput={setSecret} name="secret" />
          </Field>
        )}
        {error && (error.message ? <div class="error-text">{error.message}</div> : <ErrorText error={error} />)}
        <div class="dialog-foot">
          <Button onClick={() => close(null)}>{t("common.cancel")}</Button>
          <Button kind="primary" type="submit" disabled={!parsed} data-testid="quick-connect-go">
            {t("quick.connect")}
          </Button>
        </div>
      </Dialog>
    </form>
  );
}

export function quickConnect() {
  return openModal((close) => <QuickConnectDialog close={close} />);
}

function ImportDialog({ close }) {
  const [found, setFound] = useState(null);
  const [chosen, setChosen] = useState(new Set());
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke("ssh_config_parse")
      .then((entries) => {
        const made = hostsFromSshConfig(entries ?? [], hosts.value);
        setFound(made);
        setChosen(new Set(made.map((h) => h.id)));
      })
      .catch(setError);
  }, []);
  const flip = (id) => {
    const next = new Set(chosen);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setChosen(next);
  };
  const run = () => {
    const picked = found.filter((h) => chosen.has(h.id));
    addHosts(picked);
    toast(t("import.done", { count: picked.length }), { kind: "success" });
    close(picked);
  };
  return (
    <Dialog title={t("import.title")} onClose={() => close(null)} wide testId="import-dialog">
      {error && <ErrorText error={error} />}
      {!error && !found && <Spinner />}
      {found && found.length === 0 && <EmptyState title={t("import.none")} />}
      {found && found.length > 0 && (
        <ul class="import-list">
          {found.map((h) => (
            <li key={h.id}>
              <label>
                <input type="checkbox" checked={chosen.has(h.id)} onChange={() => flip(h.id)} />
                <strong>{h.name}</strong>
                <span class="muted">
                  {h.username ? `${h.username}@` : ""}
                  {h.host}:{h.port}
                </span>
                <span class="muted">{h.auth.type === "key" ? h.auth.keyPath : t("host.auth_agent")}</span>
              </label>
            </li>
          ))}
        </ul>
      )}
      <div class="dialog-foot">
        <Button onClick={() => close(null)}>{t("common.cancel")}</Button>
        <Button kind="primary" disabled={!found || chosen.size === 0} onClick={run}>
          {t("import.run", { count: chosen.size })}
        </Button>
      </div>
    </Dialog>
  );
}

export function importSshConfig() {
  return openModal((close) => <ImportDialog close={close} />);
}
