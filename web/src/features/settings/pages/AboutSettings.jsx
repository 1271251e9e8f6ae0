import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { Button } from "../../../ui/index.jsx";
import { Page } from "../parts.jsx";

export function AboutSettings() {
  const [info, setInfo] = useState({});
  useEffect(() => {
    Promise.all([invoke("plugin:app|name"), invoke("plugin:app|version"), invoke("app_data_dir")])
      .then(([name, version, dir]) => setInfo({ name, version, dir }))
      .catch(() => {});
  }, []);
  return (
    <Page title={t("settings.page.About")}>
      <div class="about">
        <img src="/icon.png" width="64" height="64" alt="" />
        <div>
          <div class="about-name">{info.name ?? "Pallex"}</div>
          <div class="muted">{t("settings.about.version", { version: info.version ?? "" })}</div>
        </div>
      </div>
      <p>{t("settings.about.text")}</p>
      <dl class="facts">
        <dt>{t("settings.about.data")}</dt>
        <dd class="mono">{info.dir}</dd>
        <dt>{t("settings.about.fonts")}</dt>
        <dd>InterVariable, JetBrainsMonoVariable (SIL OFL 1.1)</dd>
      </dl>
      {info.dir && <Button icon="folder" onClick={() => invoke("reveal_in_dir", { path: info.dir }).catch(() => {})}>{t("settings.about.open_data")}</Button>}
    </Page>
  );
}
