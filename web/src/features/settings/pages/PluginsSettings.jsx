import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { Badge, Button, EmptyState, ErrorText } from "../../../ui/index.jsx";
import { toast } from "../../../stores/ui.js";
import { Page } from "../parts.jsx";

export function PluginsSettings() {
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const refresh = () => invoke("plugin_list").then(setList).catch(setError);
  useEffect(() => {
    refresh();
  }, []);
  const install = async () => {
    setError(null);
    try {
      const src = await invoke("pick_local_file", { extensions: ["tgz", "gz"] });
      if (!src) return;
      const r = await invoke("plugin_install_from_path", { src });
      toast(t("settings.plugins.installed", { id: r.id }), { kind: "success" });
      refresh();
    } catch (err) {
      setError(err);
    }
  };
  const remove = async (id) => {
    try {
      await invoke("plugin_uninstall", { id });
      refresh();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Page title={t("settings.page.Plugins")} intro={t("settings.plugins.intro")}>
      <Button kind="primary" icon="plus" onClick={install}>
        {t("settings.plugins.install")}
      </Button>
      <ErrorText error={error} />
      {list && list.length === 0 && <EmptyState icon="plus" title={t("settings.plugins.none")} />}
      {list && list.length > 0 && (
        <table class="stable">
          <tbody>
            {list.map((p) => (
              <tr key={p.id}>
                <td>
                  <strong>{p.manifest?.name ?? p.id}</strong> <span class="muted">{p.manifest?.version ?? ""}</span>
                </td>
                <td>{p.error ? <Badge kind="danger">{t("settings.plugins.broken")}</Badge> : <Badge kind="ok">{t("settings.plugins.ok")}</Badge>}</td>
                <td class="stable-actions">
                  <Button onClick={() => remove(p.id)}>{t("settings.plugins.uninstall")}</Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Page>
  );
}
