import { useState } from "preact/hooks";
import { invoke, listen } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { Button, ErrorText, Toggle } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";

export function UpdateSettings() {
  const [auto, setAuto] = useSetting(["update", "autoCheck"]);
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  const [progress, setProgress] = useState(null);
  const check = async () => {
    setError(null);
    setState("checking");
    try {
      const info = await invoke("update_check");
      setState(info ?? "none");
    } catch (err) {
      setError(err);
      setState(null);
    }
  };
  const install = async () => {
    const opId = `update-${Date.now()}`;
    setError(null);
    const stops = [];
    stops.push(await listen(`update://${opId}/progress`, (e) => setProgress(e.payload)));
    stops.push(
      await listen(`update://${opId}/done`, (e) => {
        if (e.payload?.error) setError(e.payload.error);
        setProgress(null);
        stops.forEach((s) => s());
      }),
    );
    await invoke("update_download_and_install", { opId }).catch(setError);
  };
  return (
    <Page title={t("settings.page.Update")} intro={t("settings.update.intro")}>
      <Row label={t("settings.update.auto")}>
        <Toggle checked={auto} onChange={setAuto} />
      </Row>
      <div class="input-row">
        <Button kind="primary" icon="refresh" onClick={check} disabled={state === "checking"}>
          {t("settings.update.check")}
        </Button>
      </div>
      {state === "checking" && <p class="muted">{t("settings.update.checking")}</p>}
      {state === "none" && <p>{t("settings.update.latest")}</p>}
      {state && typeof state === "object" && (
        <div class="update-found">
          <p>{t("settings.update.found", { version: state.version, current: state.currentVersion })}</p>
          {state.notes && <pre class="update-notes">{state.notes}</pre>}
          <Button kind="primary" onClick={install}>
            {t("settings.update.install")}
          </Button>
        </div>
      )}
      {progress && <p class="muted">{t("settings.update.progress", { done: progress.downloaded ?? progress.completed ?? 0, total: progress.total ?? "?" })}</p>}
      <ErrorText error={error} />
    </Page>
  );
}
