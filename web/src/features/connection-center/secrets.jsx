// Asking for a password or a key's passphrase when the vault has none (or
// the server refused the one it had), and putting it in the vault.
import { useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { Button, Dialog, ErrorText, Field, TextInput, Toggle } from "../../ui/index.jsx";
import { openModal } from "../../stores/ui.js";
import { passphraseSecretId, passwordSecretId } from "../../stores/hosts.js";
import { connectPane } from "../../stores/workspace.js";

// What a connection failure asks of the user: "password", "passphrase" or null.
export function secretNeeded(host, error) {
  if (!host || !error) return null;
  const text = `${error.code ?? ""} ${error.detail ?? ""}`;
  if (error.code === "ssh.password_missing_in_vault") return "password";
  if (host.auth?.type === "password" && /auth|denied|password/i.test(text)) return "password";
  if (host.auth?.type === "key" && /passphrase|decrypt|encrypted|private key/i.test(text)) return "passphrase";
  return null;
}

function SecretDialog({ host, kind, close }) {
  const [secret, setSecret] = useState("");
  const [remember, setRemember] = useState(true);
  const [error, setError] = useState(null);
  const submit = async (e) => {
    e?.preventDefault();
    if (!secret) return;
    try {
      const id = kind === "password" ? host.auth?.passwordId ?? passwordSecretId(host.id) : host.auth?.passphraseId ?? passphraseSecretId(host.id);
      if (host.id.startsWith("quick-")) await invoke("connection_quick_secret", { id, secret });
      else await invoke("vault_set", { id, secret });
      close({ remember });
    } catch (err) {
      setError(err);
    }
  };
  const title = kind === "password" ? t("secret.password_title") : t("secret.passphrase_title");
  return (
    <form onSubmit={submit}>
      <Dialog title={title} onClose={() => close(null)} testId="secret-prompt">
        <p class="muted">{t(kind === "password" ? "secret.password_text" : "secret.passphrase_text", { host: `${host.username}@${host.host}:${host.port}` })}</p>
        <Field label={kind === "password" ? t("host.password") : t("host.passphrase")}>
          <TextInput type="password" value={secret} onInput={setSecret} autoFocus data-testid="secret-input" />
        </Field>
        {!host.id.startsWith("quick-") && <Toggle checked={remember} onChange={setRemember} label={t("secret.remember")} />}
        <ErrorText error={error} />
        <div class="dialog-foot">
          <Button onClick={() => close(null)}>{t("common.cancel")}</Button>
          <Button kind="primary" type="submit" disabled={!secret} data-testid="secret-submit">
            {t("secret.connect")}
          </Button>
        </div>
      </Dialog>
    </form>
  );
}

// Resolves with {remember} once the secret is stored, or null when cancelled.
export function askSecret(host, kind) {
  return openModal((close) => <SecretDialog host={host} kind={kind} close={close} />);
}

// Drops a secret the user did not want kept, once it has served.
export function forgetSecret(host, kind) {
  const id = kind === "password" ? host.auth?.passwordId : host.auth?.passphraseId;
  if (id && !host.id.startsWith("quick-")) return invoke("vault_delete", { id }).catch(() => {});
  return Promise.resolve();
}

// A pane whose connection needs a secret: asks for it, then reconnects the
// host and waits for the pane again. Resolves false when the user cancels.
export async function retryWithSecret(paneId, host, kind) {
  const answer = await askSecret(host, kind);
  if (!answer) return false;
  try {
    await invoke("connection_reconnect", { hostId: host.id, host });
  } catch {
    // The pane's own wait reports what still fails.
  }
  try {
    await connectPane(paneId);
  } finally {
    if (!answer.remember) await forgetSecret(host, kind);
  }
  return true;
}
