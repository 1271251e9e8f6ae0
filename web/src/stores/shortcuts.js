// The keyboard shortcuts: defaults, overridden by the user's settings
// ("/settings/shortcuts": action id -> chord, "" turns one off).
import { computed } from "@preact/signals";
import { settings } from "./settings.js";

export const DEFAULT_SHORTCUTS = {
  "palette.open": "Ctrl+Shift+P",
  "terminal.newLocal": "Ctrl+Shift+T",
  "terminal.closeTab": "Ctrl+Shift+W",
  "terminal.nextTab": "Ctrl+PageDown",
  "terminal.prevTab": "Ctrl+PageUp",
  "terminal.moveTabLeft": "Ctrl+Shift+PageUp",
  "terminal.moveTabRight": "Ctrl+Shift+PageDown",
  "terminal.renameTab": "Ctrl+Shift+R",
  "terminal.splitRight": "Ctrl+Shift+D",
  "terminal.splitDown": "Ctrl+Shift+E",
  "terminal.find": "Ctrl+Shift+F",
  "terminal.copy": "Ctrl+Shift+C",
  "terminal.paste": "Ctrl+Shift+V",
  "terminal.record": "Ctrl+Shift+S",
  "connections.quick": "Ctrl+Shift+K",
  "view.connections": "Ctrl+1",
  "view.terminals": "Ctrl+2",
  "view.recordings": "Ctrl+3",
  "view.settings": "Ctrl+,",
};

export function effectiveShortcuts(overrides) {
  const out = { ...DEFAULT_SHORTCUTS };
  for (const [id, chord] of Object.entries(overrides ?? {})) if (id in out && typeof chord === "string") out[id] = chord;
  return out;
}

// Action ids that share a chord with another (shown as conflicts).
export function shortcutConflicts(map) {
  const seen = new Map();
  const clash = new Set();
  for (const [id, chord] of Object.entries(map)) {
    if (!chord) continue;
    if (seen.has(chord)) {
      clash.add(id);
      clash.add(seen.get(chord));
    } else seen.set(chord, id);
  }
  return clash;
}

export const shortcuts = computed(() => effectiveShortcuts(settings.value.shortcuts));

// The action bound to `chord`, or null.
export function actionForChord(map, chord) {
  for (const [id, c] of Object.entries(map)) if (c && c === chord) return id;
  return null;
}
