import { t } from "../../../i18n/index.js";
import { NumberInput, Toggle } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";

export function ProcessServicesSettings() {
  const [refresh, setRefresh] = useSetting(["processServices", "refreshSeconds"]);
  const [confirm, setConfirm] = useSetting(["processServices", "confirmKill"]);
  return (
    <Page title={t("settings.page.ProcessServices")} intro={t("settings.process.intro")}>
      <Row label={t("settings.process.refresh")}>
        <NumberInput value={refresh} min={1} max={120} onInput={(v) => v && setRefresh(v)} />
      </Row>
      <Row label={t("settings.process.confirm")}>
        <Toggle checked={confirm} onChange={setConfirm} />
      </Row>
    </Page>
  );
}
