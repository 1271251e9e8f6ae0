// Session recordings: started and stopped per pane (recorder_start /
// recorder_stop), remembered in the settings document under "/recordings"
// so the recordings view lists them and plays the casts back.
import { computed } from "@preact/signals";
import { invoke } from "../lib/bridge.js";
import { config, settings, updateConfig } from "./settings.js";
import { panes, updatePane } from "./workspace.js";

export const recordings = computed(() => (Array.isArray(config.value.recordings) ? config.value.recordings : []));

const KIND = { local: "pty", ssh: "ssh", serial: "serial" };
const EXT = { plain: "txt", timestamped: "log", cast: "cast" };

// A file name from a title and a time: unsafe characters become "-".
export function recordingFileName(title, format, when = new Date()) {
  const p = (v) => String(v).padStart(2, "0");
  const stamp = `${when.getFullYear()}${p(when.getMonth() + 1)}${p(when.getDate())}-${p(when.getHours())}${p(when.getMinutes())}${p(when.getSeconds())}`;
  const base = String(title || "terminal").replace(/[^\p{L}\p{N}._-]+/gu, "-").replace(/^-+|-+$/g, "").slice(0, 40) || "terminal";
  return `${base}-${stamp}.${EXT[format] ?? "txt"}`;
}

// `name` with "-2", "-3"… before its extension until `taken(name)` is false.
export function freeFileName(name, taken) {
  if (!taken(name)) return name;
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  for (let n = 2; ; n++) {
    const next = `${stem}-${n}${ext}`;
    if (!taken(next)) return next;
  }
}

// Paths handed to recorders by this page: a recording started in the same
// second as another gets a name of its own, also before its file exists.
const handedOut = new Set();

const fileExists = (path) => invoke("editor_local_stat", { path }).then(() => true, () => false);

// A path in `folder` that no file and no other recording of this page has:
// the recorder appends to what it opens, so a shared name would mix two
// recordings in one file.
async function freeRecordingPath(folder, title, format) {
  const name = recordingFileName(title, format);
  const seen = new Set(); // names whose file exists
  const taken = (n) => seen.has(n) || handedOut.has(`${folder}/${n}`);
  for (;;) {
    const free = freeFileName(name, taken);
    const path = `${folder}/${free}`;
    if (!(await fileExists(path)) && !handedOut.has(path)) {
      handedOut.add(path);
      return path;
    }
    seen.add(free);
  }
}

export async function recordingFolder() {
  const chosen = settings.value.recording.folder;
  const folder = chosen || `${await invoke("app_data_dir")}/recordings`;
  await invoke("fs_ensure_dir", { path: folder });
  return folder;
}

export async function startRecording(paneId, cols, rows, format = settings.value.recording.format) {
  const pane = panes.value[paneId];
  if (!pane?.backendId) throw { code: "", detail: "no backend" };
  const folder = await recordingFolder();
  const path = await freeRecordingPath(folder, pane.title, format);
  const recorderId = await invoke("recorder_start", { backendId: pane.backendId, kind: KIND[pane.kind], format, path, cols, rows });
  updatePane(paneId, { recorderId, recordingPath: path });
  return { recorderId, path, format };
}

// The remembered recording from recorder_stop's summary ("path", "bytesWritten").
export function recordingEntry(pane, summary, at = Date.now()) {
  const path = summary?.path ?? pane.recordingPath;
  const format = /\.cast$/.test(path) ? "cast" : /\.log$/.test(path) ? "timestamped" : "plain";
  const bytes = Number.isFinite(summary?.bytesWritten) ? summary.bytesWritten : null;
  return { path, format, title: pane.title, at, bytes };
}

export async function stopRecording(paneId) {
  const pane = panes.value[paneId];
  if (!pane?.recorderId) return null;
  const summary = await invoke("recorder_stop", { recorderId: pane.recorderId });
  updatePane(paneId, { recorderId: null, recordingPath: null });
  const entry = recordingEntry(pane, summary);
  updateConfig((doc) => ({ ...doc, recordings: [entry, ...(Array.isArray(doc.recordings) ? doc.recordings : [])] }));
  invoke("recorder_forget", { recorderId: pane.recorderId }).catch(() => {});
  return entry;
}

export function forgetRecording(path) {
  updateConfig((doc) => ({ ...doc, recordings: (doc.recordings ?? []).filter((r) => r.path !== path) }));
}
