// Toasts, modals and the page's actions (the command palette and the
// keyboard shortcuts run the same actions).
import { signal } from "@preact/signals";
import { describeError } from "../lib/errors.js";

export const toasts = signal([]);
export const modals = signal([]);
export const paletteOpen = signal(false);

let nextId = 1;
const TOAST_MS = { info: 4000, success: 3000, error: 8000 };
// At most this many at once: a new one pushes out the oldest.
const MAX_TOASTS = 3;

export function toast(message, { kind = "info", detail = "", timeout } = {}) {
  const id = nextId++;
  toasts.value = [...toasts.value, { id, kind, message, detail }].slice(-MAX_TOASTS);
  const ms = timeout ?? TOAST_MS[kind] ?? 4000;
  if (ms > 0) setTimeout(() => dismissToast(id), ms);
  return id;
}

export function dismissToast(id) {
  toasts.value = toasts.value.filter((x) => x.id !== id);
}

// A failure as a toast: the sentence, with the system's own text under "details".
export function toastError(err, prefix = "", timeout) {
  const d = describeError(err);
  return toast(prefix ? `${prefix}：${d.message}` : d.message, { kind: "error", detail: d.detail, timeout });
}

// Opens a modal showing `render(close)`; resolves with what close() was given.
export function openModal(render, { title = "", wide = false, dismissable = true } = {}) {
  const id = nextId++;
  return new Promise((resolve) => {
    const close = (value) => {
      modals.value = modals.value.filter((m) => m.id !== id);
      resolve(value);
    };
    modals.value = [...modals.value, { id, render, title, wide, dismissable, close }];
  });
}

// ---- actions ----

export const actions = signal([]); // [{id, title, group, run, chord}]

export function registerActions(list) {
  const ids = new Set(list.map((a) => a.id));
  actions.value = [...actions.peek().filter((a) => !ids.has(a.id)), ...list];
}

// Replaces every action whose id begins with `prefix` by `list`.
export function replaceActions(prefix, list) {
  actions.value = [...actions.peek().filter((a) => !a.id.startsWith(prefix)), ...list];
}

export function runAction(id) {
  const a = actions.value.find((x) => x.id === id);
  if (a) Promise.resolve(a.run()).catch((err) => toastError(err));
  return !!a;
}

// Actions matching `query`: every word in the title or group, ranked by where
// the first word appears.
export function filterActions(list, query) {
  const words = String(query).toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return list;
  return list
    .map((a) => ({ a, hay: `${a.title} ${a.group ?? ""} ${a.id}`.toLowerCase() }))
    .filter(({ hay }) => words.every((w) => hay.includes(w)))
    .sort((x, y) => x.hay.indexOf(words[0]) - y.hay.indexOf(words[0]))
    .map(({ a }) => a);
}
