import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { Button, ErrorText, TextInput, EmptyState } from "../../../ui/index.jsx";
import { toastError } from "../../../stores/ui.js";
import { Page, Row } from "../parts.jsx";

export function KeysSettings() {
  const [agent, setAgent] = useState(null);
  const [known, setKnown] = useState([]);
  const [path, setPath] = useState("");
  const [fp, setFp] = useState(null);
  const [error, setError] = useState(null);
  const refresh = () => {
    invoke("ssh_agent_status").then(setAgent).catch(() => setAgent({ available: false, keys: [] }));
    invoke("known_hosts_list").then((l) => setKnown(l ?? [])).catch(setError);
  };
  useEffect(refresh, []);
  const fingerprint = async () => {
    setFp(null);
    setError(null);
    try {
      setFp(await invoke("key_fingerprint", { keyPath: path.trim() }));
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Page title={t("settings.page.Keys")} intro={t("settings.keys.intro")}>
      <h3 class="section-title">{t("settings.keys.agent")}</h3>
      {agent && !agent.available && <p class="muted">{t("settings.keys.agent_none")}</p>}
      {agent?.available && agent.keys.length === 0 && <p class="muted">{t("settings.keys.agent_empty")}</p>}
      {agent?.available && (
        <ul class="mono-list">
          {agent.keys.map((k) => (
            <li key={k}>{k}</li>
          ))}
        </ul>
      )}
      <h3 class="section-title">{t("settings.keys.fingerprint")}</h3>
      <Row label={t("settings.keys.key_file")}>
        <div class="input-row">
          <TextInput value={path} onInput={setPath} placeholder="~/.ssh/id_ed25519.pub" />
          <Button onClick={fingerprint} disabled={!path.trim()}>
            {t("settings.keys.show")}
          </Button>
        </div>
      </Row>
      {fp && (
        <p class="mono">
          {fp.keyType} {fp.fingerprint} {fp.comment ?? ""}
        </p>
      )}
      <ErrorText error={error} />
      <h3 class="section-title">{t("settings.keys.known_hosts")}</h3>
      {known.length === 0 ? (
        <EmptyState icon="lock" title={t("settings.keys.known_none")} />
      ) : (
        <table class="stable">
          <tbody>
            {known.map((e) => (
              <tr key={e.id}>
                <td>
                  {e.host}:{e.port}
                </td>
                <td>{e.keyType}</td>
                <td class="mono small">{e.fingerprint}</td>
                <td class="stable-actions">
                  <Button onClick={() => invoke("known_hosts_remove", { entryId: e.id }).then(refresh).catch(toastError)}>{t("common.delete")}</Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {known.length > 0 && (
        <Button kind="danger" onClick={() => invoke("known_hosts_clear").then(refresh).catch(toastError)}>
          {t("settings.keys.clear")}
        </Button>
      )}
    </Page>
  );
}
