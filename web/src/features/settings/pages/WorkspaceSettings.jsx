import { t } from "../../../i18n/index.js";
import { Select, Toggle } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";

export function WorkspaceSettings() {
  const [restoreTabs, setRestore] = useSetting(["workspace", "restoreTabs"]);
  const [position, setPosition] = useSetting(["workspace", "newTabPosition"]);
  const [start, setStart] = useSetting(["workspace", "startView"]);
  const [confirm, setConfirm] = useSetting(["workspace", "confirmCloseRunning"]);
  return (
    <Page title={t("settings.page.Workspace")} intro={t("settings.workspace.intro")}>
      <Row label={t("settings.workspace.restore")} hint={t("settings.workspace.restore_hint")}>
        <Toggle checked={restoreTabs} onChange={setRestore} />
      </Row>
      <Row label={t("settings.workspace.position")}>
        <Select value={position} onChange={setPosition} options={[{ value: "end", label: t("settings.workspace.position_end") }, { value: "next", label: t("settings.workspace.position_next") }]} />
      </Row>
      <Row label={t("settings.workspace.start")}>
        <Select value={start} onChange={setStart} options={[{ value: "connections", label: t("view.connections") }, { value: "terminals", label: t("view.terminals") }]} />
      </Row>
      <Row label={t("settings.workspace.confirm")}>
        <Toggle checked={confirm} onChange={setConfirm} />
      </Row>
    </Page>
  );
}
