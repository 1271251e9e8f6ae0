// A host key to decide on: unknown (first connection) or changed (a warning).
// The backend waits for ssh_host_key_decide up to its own time limit.
import { useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { Button, Dialog, ErrorText } from "../../ui/index.jsx";
import { decideHostKey } from "../../stores/connections.js";

export function HostKeyPrompt({ prompt, more }) {
  const { requestKey, request } = prompt;
  const changed = request.status === "changed";
  const [error, setError] = useState(null);
  const decide = (accepted) => decideHostKey(requestKey, accepted).catch(setError);
  return (
    <Dialog title={changed ? t("hostkey.changed_title") : t("hostkey.unknown_title")} testId="host-key-prompt">
      <div class={`hostkey hostkey-${request.status}`} data-status={request.status}>
        <p>{changed ? t("hostkey.changed_text", { host: request.host, port: request.port }) : t("hostkey.unknown_text", { host: request.host, port: request.port })}</p>
        <dl class="hostkey-facts">
          <dt>{t("hostkey.type")}</dt>
          <dd>{request.keyType}</dd>
          {changed && <dt>{t("hostkey.previous")}</dt>}
          {changed && <dd class="mono">{request.previousFingerprint ?? t("hostkey.previous_unknown")}</dd>}
          <dt>{changed ? t("hostkey.new") : t("hostkey.fingerprint")}</dt>
          <dd class="mono">{request.fingerprint}</dd>
        </dl>
        {more > 0 && <p class="muted">{t("hostkey.more", { count: more })}</p>}
        <ErrorText error={error} />
      </div>
      <div class="dialog-foot">
        <Button kind="plain" data-testid="host-key-reject" onClick={() => decide(false)}>
          {t("hostkey.reject")}
        </Button>
        <Button kind={changed ? "danger" : "primary"} data-testid="host-key-accept" onClick={() => decide(true)}>
          {changed ? t("hostkey.accept_changed") : t("hostkey.accept")}
        </Button>
      </div>
    </Dialog>
  );
}
