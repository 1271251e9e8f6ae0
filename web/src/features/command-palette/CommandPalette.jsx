// The command palette: every registered action, filtered as the user types;
// Enter runs the highlighted one.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { actions, filterActions, paletteOpen, runAction } from "../../stores/ui.js";
import { shortcuts } from "../../stores/shortcuts.js";
import { Icon } from "../../ui/index.jsx";
import "./CommandPalette.css";

export function CommandPalette() {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const input = useRef(null);
  const list = filterActions(actions.value, query);
  useEffect(() => input.current?.focus(), []);
  const close = () => (paletteOpen.value = false);
  const run = (a) => {
    close();
    if (a) runAction(a.id);
  };
  const key = (e) => {
    if (e.key === "Escape") close();
    else if (e.key === "ArrowDown") setAt(Math.min(list.length - 1, at + 1));
    else if (e.key === "ArrowUp") setAt(Math.max(0, at - 1));
    else if (e.key === "Enter") run(list[at]);
    else return;
    e.preventDefault();
  };
  return (
    <div class="palette-layer" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div class="palette" role="dialog" aria-label={t("palette.title")} data-testid="palette">
        <div class="palette-input">
          <Icon name="search" />
          <input
            ref={input}
            value={query}
            placeholder={t("palette.placeholder")}
            onInput={(e) => {
              setQuery(e.currentTarget.value);
              setAt(0);
            }}
            onKeyDown={key}
          />
        </div>
        <ul class="palette-list" role="listbox">
          {list.length === 0 && <li class="palette-none">{t("palette.none")}</li>}
          {list.slice(0, 50).map((a, i) => (
            <li key={a.id} role="option" aria-selected={i === at} class={i === at ? "on" : ""} onMouseEnter={() => setAt(i)} onClick={() => run(a)} data-action={a.id}>
              <span class="palette-group">{a.group}</span>
              <span class="palette-title">{a.title}</span>
              {shortcuts.value[a.id] && <kbd>{shortcuts.value[a.id]}</kbd>}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
