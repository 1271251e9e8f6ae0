import { t } from "../../../i18n/index.js";
import { NumberInput, Segmented } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";

const THEMES = ["dark", "light", "midnight", "sepia"];

export function AppearanceSettings() {
  const [theme, setTheme] = useSetting(["appearance", "theme"]);
  const [size, setSize] = useSetting(["appearance", "uiFontSize"]);
  const [density, setDensity] = useSetting(["appearance", "density"]);
  return (
    <Page title={t("settings.page.Appearance")} intro={t("settings.appearance.intro")}>
      <Row label={t("settings.appearance.theme")}>
        <div class="theme-swatches">
          {THEMES.map((name) => (
            <button type="button" key={name} class={`swatch swatch-${name}${theme === name ? " on" : ""}`} data-theme-choice={name} onClick={() => setTheme(name)}>
              <span class="swatch-sample" />
              <span>{t(`theme.${name}`)}</span>
            </button>
          ))}
        </div>
      </Row>
      <Row label={t("settings.appearance.font_size")} hint={t("settings.appearance.font_size_hint")}>
        <NumberInput value={size} min={11} max={18} onInput={(v) => v && setSize(Math.max(11, Math.min(18, v)))} />
      </Row>
      <Row label={t("settings.appearance.density")}>
        <Segmented value={density} onChange={setDensity} options={[{ value: "comfortable", label: t("settings.appearance.comfortable") }, { value: "compact", label: t("settings.appearance.compact") }]} />
      </Row>
    </Page>
  );
}
