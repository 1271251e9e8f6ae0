// The settings document (config.json): read once with store_read, changed
// through updateConfig, and written back whole with store_write shortly after
// each change (the backend then resyncs its hosts and tunnels). Everything the
// page keeps lives here: hosts and groups, settings, the tunnels, recordings.
import { computed, signal } from "@preact/signals";

export const DEFAULT_SETTINGS = {
  appearance: { theme: "dark", uiFontSize: 13, density: "comfortable" },
  terminal: {
    fontFamily: "JetBrainsMonoVariable",
    fontSize: 14,
    lineHeight: 1.2,
    cursorStyle: "block",
    cursorBlink: true,
    scrollback: 5000,
    defaultShell: "",
    copyOnSelect: false,
  },
  workspace: { restoreTabs: true, confirmCloseRunning: false, newTabPosition: "end", startView: "connections" },
  fileTransfer: { downloadDir: "", concurrency: 4, overwrite: "ask", editorCommand: "", remoteWatch: true, preserveModified: true },
  monitoring: { enabled: true, showSparklines: true, warnCpuPercent: 90 },
  processServices: { refreshSeconds: 5, confirmKill: true },
  recording: { format: "cast", folder: "" },
  shortcuts: {},
  update: { autoCheck: false, channel: "stable" },
  globalProxyMode: "off",
  globalProxyProfileId: null,
  proxyProfiles: [],
  hostProxyRules: {},
  pluginSettings: { "pallex-tunnels": { tunnels: [] } },
};

export const config = signal({});
export const loaded = signal(false);
export const saveError = signal(null);

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// `base` with `over` laid over it, object by object; arrays and values of `over` win.
export function mergeDefaults(base, over) {
  if (!isObject(over)) return over === undefined ? base : over;
  if (!isObject(base)) return over;
  const out = { ...base };
  for (const [k, v] of Object.entries(over)) out[k] = k in base ? mergeDefaults(base[k], v) : v;
  return out;
}

// A copy of `obj` with the value at `path` (an array of keys) replaced.
export function setIn(obj, path, value) {
  if (path.length === 0) return value;
  const [head, ...rest] = path;
  const base = isObject(obj) ? obj : {};
  return { ...base, [head]: setIn(base[head], rest, value) };
}

export function getIn(obj, path) {
  let v = obj;
  for (const k of path) {
    if (!isObject(v) && !Array.isArray(v)) return undefined;
    v = v[k];
  }
  return v;
}

export const settings = computed(() => mergeDefaults(DEFAULT_SETTINGS, config.value.settings ?? {}));

// The backend's road, replaced by the tests.
let io = { read: async () => "{}", write: async () => {} };
export function setStoreIo(next) {
  io = next;
}

// Called with the document after each write that succeeded.
const written = new Set();
export function onWritten(hook) {
  written.add(hook);
  return () => written.delete(hook);
}

const SAVE_DELAY_MS = 250;
let timer = null;
let pendingSave = null;

export async function loadConfig() {
  let doc = {};
  try {
    const text = await io.read();
    const parsed = text ? JSON.parse(text) : {};
    doc = isObject(parsed) ? parsed : {};
  } catch (err) {
    console.error("settings", err);
  }
  config.value = doc;
  loaded.value = true;
  return doc;
}

// Writes now (and resolves when written); later changes queue another write.
export function flushConfig() {
  if (timer) clearTimeout(timer);
  timer = null;
  const text = JSON.stringify(config.value, null, 2);
  const run = (pendingSave ?? Promise.resolve()).then(() =>
    io.write(text).then(
      () => {
        saveError.value = null;
        for (const hook of written) hook(JSON.parse(text));
      },
      (err) => {
        saveError.value = err;
        throw err;
      },
    ),
  );
  pendingSave = run.catch(() => {});
  return run;
}

// Changes the document with `change(doc)` (which returns the new document)
// and writes it shortly after.
export function updateConfig(change) {
  config.value = change(config.value);
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => flushConfig().catch(() => {}), SAVE_DELAY_MS);
}

export function setSetting(path, value) {
  updateConfig((doc) => setIn(doc, ["settings", ...path], value));
}
