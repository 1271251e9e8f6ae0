// Opening a file of the workspace: the preview (text highlighted in a
// worker, images, CSV read in a worker, docx and xlsx through their own
// modules loaded on demand), the built-in editor, and other programs. A
// remote file is first copied into the editor's scratch folder; what the
// editor saves there goes back to the host.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { formatBytes } from "../../lib/format.js";
import { baseName, joinPath, looksLikeText, openKindOf, scratchName } from "../../lib/files.js";
import { askWorker } from "../../lib/workers.js";
import { loadModule } from "../../lib/lazy.jsx";
import { confirmAction } from "../../lib/prompts.jsx";
import { settings } from "../../stores/settings.js";
import { hosts } from "../../stores/hosts.js";
import { workspaces } from "../../stores/files.js";
import { copyAndWait } from "../../stores/transferHook.js";
import { openModal, toast, toastError } from "../../stores/ui.js";
import { Button, Dialog, ErrorText, Spinner, VirtualList } from "../../ui/index.jsx";
import "./openPath.css";

export const PREVIEW_MAX_BYTES = 16 * 1024 * 1024;
export const EDITOR_MAX_BYTES = 5 * 1024 * 1024;
const HIGHLIGHT_MAX_BYTES = 512 * 1024;
const CSV_MAX_ROWS = 50000;
const TABLE_ROW_HEIGHT = 26;

// ---- where the bytes are ----

// The local file to read: the entry itself on the local side, its scratch
// copy (made now) on the remote side.
async function localCopy({ hostId, side, entry }) {
  if (side === "local") return { path: entry.path, remote: null };
  const w = workspaces.value.find((x) => x.hostId === hostId);
  if (!w?.sessionId) throw { code: "ssh.connect_failed_or_timeout" };
  const folder = joinPath(await invoke("editor_temp_dir"), hostId.replace(/[^\w.-]/g, "_"));
  await invoke("fs_ensure_dir", { path: folder });
  const path = joinPath(folder, scratchName(hostId, entry.path));
  const remote = { hostId, sessionId: w.sessionId, remotePath: entry.path };
  await copyAndWait({ hostId, sessionId: w.sessionId, direction: "download", items: [{ localPath: path, remotePath: entry.path, kind: "file" }], conflict: "overwrite", ownCopy: true });
  return { path, remote };
}

// Puts a saved scratch copy back on its host.
function sendBack(copy) {
  const { hostId, sessionId, remotePath } = copy.remote;
  return copyAndWait({ hostId, sessionId, direction: "upload", items: [{ localPath: copy.path, remotePath, kind: "file" }], conflict: "overwrite", ownCopy: true });
}

const stat = (path) => invoke("editor_local_stat", { path });

// ---- previews ----

function TextPreview({ bytes, language }) {
  const [html, setHtml] = useState(null);
  const text = useRef(new TextDecoder().decode(bytes)).current;
  useEffect(() => {
    if (bytes.byteLength > HIGHLIGHT_MAX_BYTES) return;
    let live = true;
    askWorker("highlight.worker", { text, language }).then((r) => live && setHtml(r.html), () => {});
    return () => {
      live = false;
    };
  }, []);
  return (
    <pre class="code-view hljs" data-testid="preview-text" data-highlighted={html !== null ? "1" : "0"}>
      {html !== null ? <code dangerouslySetInnerHTML={{ __html: html }} /> : <code>{text}</code>}
    </pre>
  );
}

function ImagePreview({ bytes, mime }) {
  const [url] = useState(() => URL.createObjectURL(new Blob([bytes], { type: mime })));
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  return (
    <div class="image-view" data-testid="preview-image">
      <img src={url} alt="" />
    </div>
  );
}

// Rows of cells drawn as a table whose rows are virtualised; the first row heads it.
export function CellTable({ rows, testId }) {
  const width = Math.min(100, Math.max(1, ...rows.slice(0, 200).map((r) => r.length)));
  const [head, ...body] = rows;
  const cols = `48px repeat(${width}, minmax(90px, 1fr))`;
  const line = (cells, i, cls) => (
    <div class={cls} style={{ gridTemplateColumns: cols, height: `${TABLE_ROW_HEIGHT}px` }} key={i}>
      <span class="cell-n">{cls === "cells-head" ? "" : i + 1}</span>
      {Array.from({ length: width }, (_, c) => (
        <span class="cell" title={cells[c] ?? ""} key={c}>
          {cells[c] ?? ""}
        </span>
      ))}
    </div>
  );
  return (
    <div class="cells" data-testid={testId} data-rows={rows.length} style={{ "--cells-min": `${48 + width * 90}px` }}>
      {head && line(head, -1, "cells-head")}
      <VirtualList items={body} rowHeight={TABLE_ROW_HEIGHT} renderRow={(r, i) => line(r, i, "cells-row")} class="cells-body" />
    </div>
  );
}

function CsvPreview({ bytes, delimiter }) {
  const [state, setState] = useState(null);
  useEffect(() => {
    const text = new TextDecoder().decode(bytes);
    askWorker("csv.worker", { text, delimiter, maxRows: CSV_MAX_ROWS }).then(setState, (err) => setState({ error: err }));
  }, []);
  if (!state) return <Spinner />;
  if (state.error) return <ErrorText error={{ code: "", detail: String(state.error.message ?? state.error) }} />;
  return (
    <>
      {state.truncated && <div class="muted small">{t("preview.rows_truncated", { count: CSV_MAX_ROWS })}</div>}
      <CellTable rows={state.rows} testId="preview-csv" />
    </>
  );
}

function DocxPreview({ bytes }) {
  const box = useRef(null);
  const [error, setError] = useState(null);
  const [done, setDone] = useState(false);
  useEffect(() => {
    loadModule("preview-docx", () => import("./preview-docx.js"))
      .then((m) => m.renderDocx(bytes, box.current))
      .then(() => setDone(true), setError);
  }, []);
  return (
    <div class="doc-view" data-testid="preview-docx" data-done={done ? "1" : "0"}>
      {error && <ErrorText error={{ code: "", detail: String(error.message ?? error) }} />}
      <div ref={box} />
    </div>
  );
}

function XlsxPreview({ bytes }) {
  const [book, setBook] = useState(null);
  const [sheet, setSheet] = useState(0);
  useEffect(() => {
    loadModule("preview-xlsx", () => import("./preview-xlsx.js"))
      .then((m) => m.readXlsx(bytes))
      .then(setBook, (err) => setBook({ error: err }));
  }, []);
  if (!book) return <Spinner />;
  if (book.error) return <ErrorText error={{ code: "", detail: String(book.error.message ?? book.error) }} />;
  const current = book.sheets[sheet];
  return (
    <div class="sheet-view">
      <div class="sheet-tabs" role="tablist">
        {book.sheets.map((s, i) => (
          <button type="button" role="tab" key={s.name} class={i === sheet ? "on" : ""} aria-selected={i === sheet} onClick={() => setSheet(i)}>
            {s.name}
          </button>
        ))}
      </div>
      {current?.truncated && <div class="muted small">{t("preview.rows_truncated", { count: current.rows.length })}</div>}
      {current && <CellTable rows={current.rows} testId="preview-xlsx" key={sheet} />}
    </div>
  );
}

function PreviewBody({ copy, kind }) {
  const [bytes, setBytes] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke("preview_local_read_bytes", { path: copy.path, maxBytes: PREVIEW_MAX_BYTES }).then((b) => setBytes(new Uint8Array(b)), setError);
  }, [copy.path]);
  if (error) return <ErrorText error={error} />;
  if (!bytes) return <Spinner />;
  if (kind.kind === "image") return <ImagePreview bytes={bytes} mime={kind.mime} />;
  if (kind.kind === "csv") return <CsvPreview bytes={bytes} delimiter={kind.delimiter} />;
  if (kind.kind === "docx") return <DocxPreview bytes={bytes} />;
  if (kind.kind === "xlsx") return <XlsxPreview bytes={bytes} />;
  if ((kind.kind === "text" || kind.kind === "binary") && looksLikeText(bytes)) return <TextPreview bytes={bytes} language={kind.language ?? ""} />;
  return <div class="preview-none" data-testid="preview-none">{t("preview.binary", { size: formatBytes(bytes.byteLength) })}</div>;
}

// ---- other programs ----

// Starts the configured editor command on the copy; when it ends, a changed
// scratch copy goes back to its host.
async function openWithEditor(copy, name) {
  const command = settings.value.fileTransfer.editorCommand;
  const before = await stat(copy.path).catch(() => null);
  let stop = null;
  const id = await invoke("editor_open_with", { command, path: copy.path });
  stop = await listen(`editor://${id}/exit`, async (e) => {
    stop?.();
    const r = e.payload ?? {};
    if (!r.success) toastError({ code: "", detail: r.error ?? "" }, t("preview.editor_failed"));
    if (!copy.remote) return toast(t("preview.editor_closed", { name }), { kind: "info" });
    const after = await stat(copy.path).catch(() => null);
    if (!after || after.revision === before?.revision) return;
    sendBack(copy).then(() => toast(t("preview.uploaded", { name }), { kind: "success" }), (err) => toastError(err, t("preview.upload_failed")));
  });
  toast(t("preview.editor_started", { name }), { kind: "info" });
}

function OtherPrograms({ copy, name }) {
  const command = settings.value.fileTransfer.editorCommand;
  return (
    <>
      {command && (
        <Button onClick={() => openWithEditor(copy, name).catch((err) => toastError(err, t("preview.editor_failed")))} data-testid="open-with-editor">
          {t("preview.open_with_editor")}
        </Button>
      )}
      {!copy.remote && (
        <Button onClick={() => invoke("editor_open_external", { path: copy.path }).catch((err) => toastError(err, t("files.open_failed")))} data-testid="open-external">
          {t("files.open_external")}
        </Button>
      )}
    </>
  );
}

// ---- the built-in editor ----

function Editor({ copy, name, close }) {
  const [text, setText] = useState(null);
  const [error, setError] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const revision = useRef(null);
  const area = useRef(null);
  useEffect(() => {
    Promise.all([invoke("editor_local_read_text", { path: copy.path, maxBytes: EDITOR_MAX_BYTES }), stat(copy.path)]).then(([content, s]) => {
      revision.current = s.revision;
      setText(content);
    }, setError);
  }, []);
  useEffect(() => {
    if (text !== null) area.current?.focus();
  }, [text === null]);
  const save = async () => {
    if (saving || text === null) return;
    setSaving(true);
    try {
      const now = await stat(copy.path).catch(() => null);
      if (now && revision.current && now.revision !== revision.current) {
        const ok = await confirmAction({ title: t("editor.changed_title"), text: t("editor.changed_text", { name }), ok: t("editor.overwrite"), testId: "editor-changed" });
        if (!ok) return;
      }
      await invoke("editor_local_write_text", { path: copy.path, content: area.current?.value ?? text });
      revision.current = (await stat(copy.path)).revision;
      if (copy.remote) await sendBack(copy);
      setDirty(false);
      toast(t("editor.saved", { name }), { kind: "success" });
    } catch (err) {
      toastError(err, t("editor.save_failed"));
    } finally {
      setSaving(false);
    }
  };
  const leave = async () => {
    if (dirty && !(await confirmAction({ title: t("editor.unsaved_title"), text: t("editor.unsaved_text", { name }), ok: t("editor.discard"), testId: "editor-unsaved" }))) return;
    close();
  };
  return (
    <div class="dialog dialog-full" role="dialog" aria-modal="true" aria-label={name} data-testid="editor" onKeyDown={(e) => e.ctrlKey && e.key.toLowerCase() === "s" && (e.preventDefault(), save())}>
      <header class="dialog-head">
        <h2>
          {name}
          {dirty && <span class="editor-dirty"> ●</span>}
        </h2>
        <span class="muted small editor-where">{copy.remote ? t("editor.remote_copy") : copy.path}</span>
        <OtherPrograms copy={copy} name={name} />
        <Button kind="primary" disabled={!dirty || saving} onClick={save} data-testid="editor-save">
          {saving ? t("editor.saving") : t("common.save")}
        </Button>
        <Button onClick={leave} data-testid="editor-close">
          {t("common.close")}
        </Button>
      </header>
      <div class="dialog-body editor-body">
        {error ? (
          <ErrorText error={error} />
        ) : text === null ? (
          <Spinner />
        ) : (
          <textarea ref={area} class="editor-area" spellcheck={false} value={text} onInput={(e) => (setText(e.currentTarget.value), setDirty(true))} data-testid="editor-area" />
        )}
      </div>
    </div>
  );
}

// ---- the preview dialog ----

function Preview({ copy, entry, close }) {
  const kind = openKindOf(entry.name);
  const editable = kind.kind === "text" || kind.kind === "csv" || kind.kind === "binary";
  return (
    <div class="dialog dialog-full" role="dialog" aria-modal="true" aria-label={entry.name} data-testid="preview" data-kind={kind.kind}>
      <header class="dialog-head">
        <h2>{entry.name}</h2>
        <span class="muted small">{formatBytes(entry.size)}</span>
        <OtherPrograms copy={copy} name={entry.name} />
        {editable && (
          <Button icon="edit" onClick={() => (close(), openModal((c) => <Editor copy={copy} name={entry.name} close={c} />, { dismissable: false }))} data-testid="preview-edit">
            {t("files.edit")}
          </Button>
        )}
        <Button onClick={() => close()} data-testid="preview-close">
          {t("common.close")}
        </Button>
      </header>
      <div class="dialog-body preview-body">
        <PreviewBody copy={copy} kind={kind} />
      </div>
    </div>
  );
}

function hostName(hostId) {
  const h = hosts.value.find((x) => x.id === hostId);
  return h?.name ?? hostId;
}

export async function openEntry(args) {
  const copy = await localCopy(args);
  if (copy.remote) toast(t("preview.copied", { name: args.entry.name, host: hostName(args.hostId) }), { kind: "info", timeout: 2000 });
  return openModal((close) => <Preview copy={copy} entry={args.entry} close={close} />);
}

export async function editEntry(args) {
  const copy = await localCopy(args);
  return openModal((close) => <Editor copy={copy} name={baseName(args.entry.path)} close={close} />, { dismissable: false });
}
