import { invoke } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { Button, Segmented, TextInput } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";

export function RecordingSettings() {
  const [format, setFormat] = useSetting(["recording", "format"]);
  const [folder, setFolder] = useSetting(["recording", "folder"]);
  return (
    <Page title={t("settings.page.Recording")} intro={t("settings.recording.intro")}>
      <Row label={t("settings.recording.format")} hint={t(`settings.recording.format_hint.${format}`)}>
        <Segmented value={format} onChange={setFormat} options={["plain", "timestamped", "cast"].map((v) => ({ value: v, label: t(`recording.format.${v}`) }))} />
      </Row>
      <Row label={t("settings.recording.folder")} hint={t("settings.recording.folder_hint")}>
        <div class="input-row">
          <TextInput value={folder} onInput={setFolder} placeholder={t("settings.recording.folder_default")} />
          <Button icon="folder" onClick={() => invoke("pick_local_dir").then((p) => p && setFolder(p)).catch(() => {})}>
            {t("common.browse")}
          </Button>
        </div>
      </Row>
    </Page>
  );
}
