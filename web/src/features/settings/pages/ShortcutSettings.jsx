import { useState } from "preact/hooks";
import { chordOf } from "../../../lib/format.js";
import { t } from "../../../i18n/index.js";
import { Button } from "../../../ui/index.jsx";
import { DEFAULT_SHORTCUTS, shortcutConflicts, shortcuts } from "../../../stores/shortcuts.js";
import { setSetting, settings } from "../../../stores/settings.js";
import { Page } from "../parts.jsx";

export function ShortcutSettings() {
  const [capturing, setCapturing] = useState(null);
  const map = shortcuts.value;
  const clash = shortcutConflicts(map);
  const set = (id, chord) => setSetting(["shortcuts"], { ...settings.value.shortcuts, [id]: chord });
  return (
    <Page title={t("settings.page.Shortcut")} intro={t("settings.shortcut.intro")}>
      <table class="stable">
        <tbody>
          {Object.keys(DEFAULT_SHORTCUTS).map((id) => (
            <tr key={id} class={clash.has(id) ? "bad" : ""}>
              <td>{t(`shortcut.${id}`)}</td>
              <td>
                {capturing === id ? (
                  <input
                    class="input chord-capture"
                    autoFocus
                    readOnly
                    value={t("settings.shortcut.press")}
                    onKeyDown={(e) => {
                      e.preventDefault();
                      e.stopPropagation();
                      if (e.key === "Escape") return setCapturing(null);
                      const chord = chordOf(e);
                      if (/^(Ctrl|Alt|Shift|Meta)(\+(Ctrl|Alt|Shift|Meta))*$/.test(chord)) return;
                      set(id, chord);
                      setCapturing(null);
                    }}
                    onBlur={() => setCapturing(null)}
                  />
                ) : (
                  <kbd>{map[id] || t("settings.shortcut.off")}</kbd>
                )}
                {clash.has(id) && <span class="bad-text"> {t("settings.shortcut.conflict")}</span>}
              </td>
              <td class="stable-actions">
                <Button onClick={() => setCapturing(id)}>{t("settings.shortcut.change")}</Button>
                <Button onClick={() => set(id, "")}>{t("settings.shortcut.disable")}</Button>
                <Button onClick={() => set(id, DEFAULT_SHORTCUTS[id])}>{t("settings.shortcut.reset")}</Button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </Page>
  );
}
