import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { Button, Select, TextInput, Toggle } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";

export function FileTransferSettings() {
  const [fallback, setFallback] = useState("");
  useEffect(() => {
    invoke("fs_default_download_dir").then((p) => setFallback(p ?? "")).catch(() => {});
  }, []);
  const [dir, setDir] = useSetting(["fileTransfer", "downloadDir"]);
  const [overwrite, setOverwrite] = useSetting(["fileTransfer", "overwrite"]);
  const [editor, setEditor] = useSetting(["fileTransfer", "editorCommand"]);
  const [keepTimes, setKeepTimes] = useSetting(["fileTransfer", "preserveModified"]);
  return (
    <Page title={t("settings.page.FileTransfer")} intro={t("settings.transfer.intro")}>
      <Row label={t("settings.transfer.dir")}>
        <div class="input-row">
          <TextInput value={dir} onInput={setDir} placeholder={fallback} />
          <Button icon="folder" onClick={() => invoke("pick_local_dir").then((p) => p && setDir(p)).catch(() => {})}>
            {t("common.browse")}
          </Button>
        </div>
      </Row>
      <Row label={t("settings.transfer.overwrite")} hint={t("settings.transfer.overwrite_hint")}>
        <Select value={overwrite} onChange={setOverwrite} options={["ask", "overwrite", "skip", "rename"].map((v) => ({ value: v, label: t(`settings.transfer.overwrite.${v}`) }))} />
      </Row>
      <Row label={t("settings.transfer.keep_times")} hint={t("settings.transfer.keep_times_hint")}>
        <Toggle checked={keepTimes} onChange={setKeepTimes} data-testid="keep-times" />
      </Row>
      <Row label={t("settings.transfer.editor")} hint={t("settings.transfer.editor_hint")}>
        <TextInput value={editor} onInput={setEditor} class="mono" placeholder="code --wait {path}" data-testid="editor-command" />
      </Row>
    </Page>
  );
}
