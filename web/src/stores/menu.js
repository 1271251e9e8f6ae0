// The page's own context menu: one at a time, {x, y, items}.
import { signal } from "@preact/signals";
import { invoke } from "../lib/bridge.js";
import { t } from "../i18n/index.js";

export const contextMenu = signal(null);

export function openContextMenu(e, items) {
  e.preventDefault();
  contextMenu.value = { x: e.clientX, y: e.clientY, items };
}

export function closeContextMenu() {
  contextMenu.value = null;
}

// Cut, copy, paste and select-all for a text field.
export function inputMenu(e, field) {
  const selected = () => field.value.slice(field.selectionStart ?? 0, field.selectionEnd ?? 0);
  const replace = (text) => {
    field.focus();
    field.setRangeText(text, field.selectionStart ?? 0, field.selectionEnd ?? 0, "end");
    field.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const readOnly = field.readOnly || field.disabled;
  openContextMenu(e, [
    { id: "cut", label: t("menu.cut"), disabled: readOnly || !selected(), run: () => invoke("write_clipboard_text", { text: selected() }).then(() => replace("")) },
    { id: "copy", label: t("menu.copy"), disabled: !selected(), run: () => invoke("write_clipboard_text", { text: selected() }) },
    { id: "paste", label: t("menu.paste"), disabled: readOnly, run: () => invoke("read_clipboard_text").then((text) => replace(text ?? "")) },
    "-",
    { id: "select-all", label: t("menu.select_all"), run: () => field.select() },
  ]);
}
