import { t } from "../../../i18n/index.js";
import { NumberInput, Toggle } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";

export function MonitoringSettings() {
  const [enabled, setEnabled] = useSetting(["monitoring", "enabled"]);
  const [spark, setSpark] = useSetting(["monitoring", "showSparklines"]);
  const [warn, setWarn] = useSetting(["monitoring", "warnCpuPercent"]);
  return (
    <Page title={t("settings.page.Monitoring")} intro={t("settings.monitoring.intro")}>
      <Row label={t("settings.monitoring.enabled")}>
        <Toggle checked={enabled} onChange={setEnabled} />
      </Row>
      <Row label={t("settings.monitoring.sparklines")}>
        <Toggle checked={spark} onChange={setSpark} />
      </Row>
      <Row label={t("settings.monitoring.warn")}>
        <NumberInput value={warn} min={10} max={100} onInput={(v) => v && setWarn(v)} />
      </Row>
    </Page>
  );
}
