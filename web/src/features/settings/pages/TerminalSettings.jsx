import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../../lib/bridge.js";
import { t } from "../../../i18n/index.js";
import { NumberInput, Select, Toggle } from "../../../ui/index.jsx";
import { Page, Row, useSetting } from "../parts.jsx";
import { TERMINAL_FONTS } from "../../terminal-workspace/terminalFonts.js";

export function TerminalSettings() {
  const [shells, setShells] = useState([]);
  const [families, setFamilies] = useState([]);
  useEffect(() => {
    invoke("list_shells").then((l) => setShells(l ?? [])).catch(() => {});
    invoke("font_list_families").then((l) => setFamilies(Array.isArray(l) ? l : [])).catch(() => {});
  }, []);
  const [font, setFont] = useSetting(["terminal", "fontFamily"]);
  const [size, setSize] = useSetting(["terminal", "fontSize"]);
  const [lineHeight, setLineHeight] = useSetting(["terminal", "lineHeight"]);
  const [cursor, setCursor] = useSetting(["terminal", "cursorStyle"]);
  const [blink, setBlink] = useSetting(["terminal", "cursorBlink"]);
  const [scrollback, setScrollback] = useSetting(["terminal", "scrollback"]);
  const [shell, setShell] = useSetting(["terminal", "defaultShell"]);
  const [copySel, setCopySel] = useSetting(["terminal", "copyOnSelect"]);
  const mono = families.filter((f) => typeof f === "string" && /mono|code|courier|consol/i.test(f));
  const fonts = [...new Set([...TERMINAL_FONTS, ...mono, font])].map((f) => ({ value: f, label: f }));
  return (
    <Page title={t("settings.page.Terminal")} intro={t("settings.terminal.intro")}>
      <Row label={t("settings.terminal.font")}>
        <Select value={font} onChange={setFont} options={fonts} />
      </Row>
      <Row label={t("settings.terminal.size")}>
        <NumberInput value={size} min={8} max={32} onInput={(v) => v && setSize(Math.max(8, Math.min(32, v)))} data-testid="terminal-font-size" />
      </Row>
      <Row label={t("settings.terminal.line_height")}>
        <NumberInput value={lineHeight} min={1} max={2} step={0.05} onInput={(v) => v && setLineHeight(Math.max(1, Math.min(2, v)))} />
      </Row>
      <Row label={t("settings.terminal.cursor")}>
        <Select value={cursor} onChange={setCursor} options={["block", "bar", "underline"].map((v) => ({ value: v, label: t(`settings.terminal.cursor.${v}`) }))} />
      </Row>
      <Row label={t("settings.terminal.blink")}>
        <Toggle checked={blink} onChange={setBlink} />
      </Row>
      <Row label={t("settings.terminal.scrollback")} hint={t("settings.terminal.scrollback_hint")}>
        <NumberInput value={scrollback} min={100} max={100000} step={100} onInput={(v) => v && setScrollback(v)} />
      </Row>
      <Row label={t("settings.terminal.shell")}>
        <Select value={shell} onChange={setShell} options={[{ value: "", label: t("settings.terminal.shell_default") }, ...shells.map((s) => ({ value: s.path, label: `${s.name} (${s.path})` }))]} />
      </Row>
      <Row label={t("settings.terminal.copy_on_select")} hint={t("settings.terminal.copy_on_select_hint")}>
        <Toggle checked={copySel} onChange={setCopySel} />
      </Row>
    </Page>
  );
}
