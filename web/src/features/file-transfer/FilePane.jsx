// One pane of the file workspace: toolbar, breadcrumbs, the sortable listing
// (virtualised), the search results, and the progress of a delete. Rows drag
// onto the other pane to start transfers.
import { useMemo, useRef, useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { formatBytes, formatTime } from "../../lib/format.js";
import { breadcrumbs, clickSelection, sortEntries, visibleEntries } from "../../lib/files.js";
import { loadModule } from "../../lib/lazy.jsx";
import { askText, confirmAction } from "../../lib/prompts.jsx";
import { invoke } from "../../lib/bridge.js";
import {
  closeSearch, createFile, createFolder, deleteEntries, fileSessionLost, goUp, navigate, pane, refresh, renameEntry, searchPane, setPane, stopSearch, transferEntries,
} from "../../stores/files.js";
import { openContextMenu } from "../../stores/menu.js";
import { openModal, toast, toastError } from "../../stores/ui.js";
import { Button, ErrorText, Icon, IconButton, Spinner, TextInput, Toggle, VirtualList } from "../../ui/index.jsx";
import { ChmodDialog } from "./ChmodDialog.jsx";

const ROW_HEIGHT = 28;
const openPath = () => loadModule("openPath", () => import("../open-path/openPath.jsx"));

// What is being dragged between the panes (the drag's own data cannot be
// read before the drop).
let dragging = null;

const nameProblem = (text) => {
  const n = text.trim();
  if (!n || n === "." || n === ".." || /[/\0]/.test(n)) return "files.bad_name";
  return null;
};

function kindIcon(e) {
  if (e.kind === "dir") return "folder";
  if (e.kind === "symlink") return "link";
  return "file";
}

export function FilePane({ hostId, side, title }) {
  const p = pane(hostId, side);
  const [dropping, setDropping] = useState(false);
  const list = useRef(null);
  const searching = p.search !== null;
  const items = useMemo(() => {
    const source = searching ? p.search.result?.entries ?? [] : p.entries;
    return sortEntries(visibleEntries(source, { showHidden: p.showHidden, filter: searching ? "" : p.filter }), p.sortKey, p.sortDesc);
  }, [p.entries, p.search, p.showHidden, p.filter, p.sortKey, p.sortDesc, searching]);
  const selectedEntries = () => items.filter((e) => p.selected.has(e.path));
  const remote = side === "remote";

  const run = (promise, prefix) => Promise.resolve(promise).catch((err) => toastError(err, prefix));

  const open = (entry) => {
    if (entry.kind === "dir") return navigate(hostId, side, entry.path);
    return run(openPath().then((m) => m.openEntry({ hostId, side, entry })), t("files.open_failed"));
  };
  const newFolder = async () => {
    const name = await askText({ title: t("files.new_folder"), label: t("files.name"), value: "", ok: t("common.create"), check: nameProblem, testId: "files-name-dialog" });
    if (name !== undefined) run(createFolder(hostId, side, name), t("files.mkdir_failed"));
  };
  const newFile = async () => {
    const name = await askText({ title: t("files.new_file"), label: t("files.name"), value: "", ok: t("common.create"), check: nameProblem, testId: "files-name-dialog" });
    if (name !== undefined) run(createFile(hostId, side, name), t("files.create_failed"));
  };
  const rename = async (entry) => {
    const name = await askText({ title: t("files.rename"), label: t("files.name"), value: entry.name, ok: t("files.rename"), check: nameProblem, testId: "files-name-dialog" });
    if (name !== undefined) run(renameEntry(hostId, side, entry, name), t("files.rename_failed"));
  };
  const remove = async (entries) => {
    if (!entries.length) return;
    const text = entries.length === 1 ? t("files.delete_one", { name: entries[0].name }) : t("files.delete_many", { count: entries.length });
    const ok = await confirmAction({ title: t("files.delete_title"), text, ok: t("common.delete"), testId: "files-delete-confirm" });
    if (!ok) return;
    run(
      deleteEntries(hostId, side, entries.map((e) => e.path)).then((r) => toast(r.cancelled ? t("files.delete_cancelled") : t("files.deleted", { count: entries.length }), { kind: r.cancelled ? "info" : "success" })),
      t("files.delete_failed"),
    );
  };
  const chmod = (entries) => openModal((close) => <ChmodDialog hostId={hostId} entries={entries} close={close} />);
  const send = (entries, targetDir) =>
    run(
      transferEntries(hostId, side, entries, targetDir).then((ids) => toast(t(remote ? "files.downloads_started" : "files.uploads_started", { count: ids?.length ?? entries.length }), { kind: "success" })),
      remote ? t("files.download_failed") : t("files.upload_failed"),
    );
  const otherPath = () => pane(hostId, remote ? "local" : "remote").path;

  const rowMenu = (e, entry) => {
    if (!p.selected.has(entry.path)) setPane(hostId, side, { selected: new Set([entry.path]), anchor: items.indexOf(entry) });
    const chosen = p.selected.has(entry.path) ? selectedEntries() : [entry];
    const single = chosen.length === 1;
    const file = single && entry.kind !== "dir";
    openContextMenu(e, [
      { id: "open", label: entry.kind === "dir" ? t("files.open_folder") : t("files.open"), disabled: !single, run: () => open(entry) },
      { id: "edit", label: t("files.edit"), disabled: !file, run: () => run(openPath().then((m) => m.editEntry({ hostId, side, entry })), t("files.open_failed")) },
      { id: "external", label: t("files.open_external"), disabled: !single || remote, run: () => run(invoke("editor_open_external", { path: entry.path }), t("files.open_failed")) },
      "-",
      { id: "transfer", label: remote ? t("files.download") : t("files.upload"), disabled: !otherPath(), run: () => send(chosen, otherPath()) },
      { id: "copy-path", label: t("files.copy_path"), run: () => invoke("write_clipboard_text", { text: chosen.map((x) => x.path).join("\n") }).catch(() => {}) },
      "-",
      { id: "rename", label: t("files.rename"), disabled: !single, run: () => rename(entry) },
      ...(remote ? [{ id: "chmod", label: t("files.chmod"), run: () => chmod(chosen) }] : []),
      { id: "delete", label: t("common.delete"), run: () => remove(chosen) },
    ]);
  };
  const paneMenu = (e) =>
    openContextMenu(e, [
      { id: "new-folder", label: t("files.new_folder"), run: newFolder },
      { id: "new-file", label: t("files.new_file"), run: newFile },
      { id: "refresh", label: t("files.refresh"), run: () => refresh(hostId, side) },
    ]);

  const select = (index, e) => {
    const next = clickSelection(p.selected, p.anchor, items, index, { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey });
    setPane(hostId, side, next);
  };
  // The pane's keys wherever its focus is (a row, a breadcrumb, a button of
  // its bar), but not in a text field; Enter and Space on a button are the button's.
  const onKey = (e) => {
    if (e.target.closest("input, textarea, select")) return;
    if ((e.key === "Enter" || e.key === " ") && e.target.closest("button")) return;
    const chosen = selectedEntries();
    if (e.key === "Delete" && chosen.length) remove(chosen);
    else if (e.key === "F2" && chosen.length === 1) rename(chosen[0]);
    else if (e.key === "Enter" && chosen.length === 1) open(chosen[0]);
    else if (e.key === "Backspace") goUp(hostId, side);
    else if (e.key === "F5") refresh(hostId, side);
    else if (e.key.toLowerCase() === "a" && e.ctrlKey) setPane(hostId, side, { selected: new Set(items.map((x) => x.path)), anchor: 0 });
    else return;
    e.preventDefault();
  };

  const sortBy = (key) => setPane(hostId, side, (q) => ({ sortKey: key, sortDesc: q.sortKey === key ? !q.sortDesc : false }));
  const arrow = (key) => (p.sortKey === key ? (p.sortDesc ? " ↓" : " ↑") : "");

  const dragOver = (e) => {
    if (!dragging || dragging.hostId !== hostId || dragging.side === side) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
    if (!dropping) setDropping(true);
  };
  const drop = (e, targetDir) => {
    setDropping(false);
    if (!dragging || dragging.hostId !== hostId || dragging.side === side) return;
    e.preventDefault();
    e.stopPropagation();
    const { entries, side: from } = dragging;
    dragging = null;
    run(
      transferEntries(hostId, from, entries, targetDir ?? p.path).then((ids) => toast(t(from === "local" ? "files.uploads_started" : "files.downloads_started", { count: ids?.length ?? entries.length }), { kind: "success" })),
      from === "local" ? t("files.upload_failed") : t("files.download_failed"),
    );
  };

  const renderRow = (entry, index) => {
    const on = p.selected.has(entry.path);
    return (
      <div
        key={entry.path}
        class={`frow${on ? " on" : ""}`}
        style={{ height: `${ROW_HEIGHT}px` }}
        data-path={entry.path}
        data-kind={entry.kind}
        draggable
        onClick={(e) => select(index, e)}
        onDblClick={() => open(entry)}
        onContextMenu={(e) => {
          e.stopPropagation();
          rowMenu(e, entry);
        }}
        onDragStart={(e) => {
          const chosen = on ? selectedEntries() : [entry];
          dragging = { hostId, side, entries: chosen };
          e.dataTransfer?.setData("text/plain", chosen.map((x) => x.path).join("\n"));
          if (e.dataTransfer) e.dataTransfer.effectAllowed = "copy";
        }}
        onDragEnd={() => (dragging = null)}
        onDragOver={entry.kind === "dir" ? dragOver : undefined}
        onDrop={entry.kind === "dir" ? (e) => drop(e, entry.path) : undefined}
      >
        <span class="fcol-name">
          <Icon name={kindIcon(entry)} />
          <span class="fname" title={searching ? entry.path : entry.name}>
            {searching ? entry.path : entry.name}
          </span>
        </span>
        <span class="fcol-size">{entry.kind === "dir" ? "" : formatBytes(entry.size)}</span>
        <span class="fcol-time">{entry.modified != null ? formatTime(entry.modified * 1000) : "—"}</span>
        {remote && <span class="fcol-perm mono">{entry.permissions ?? ""}</span>}
      </div>
    );
  };

  const crumbs = breadcrumbs(p.path || "/");
  const busy = p.busy;
  const s = p.search;
  return (
    <section class={`fpane${dropping ? " dropping" : ""}`} data-side={side} data-testid={`pane-${side}`} data-path={p.path} data-loading={p.loading ? "1" : "0"} onKeyDown={onKey}>
      <header class="fpane-head">
        <Icon name={remote ? "server" : "folder"} />
        <span class="fpane-title">{title}</span>
        <span class="grow" />
        <IconButton icon="up" title={t("files.up")} onClick={() => goUp(hostId, side)} data-testid="files-up" />
        <IconButton icon="refresh" title={t("files.refresh")} onClick={() => refresh(hostId, side)} data-testid="files-refresh" />
        <IconButton
          icon={remote ? "import" : "upload"}
          class="fpane-send"
          title={remote ? t("transfers.download_selected") : t("transfers.upload_selected")}
          disabled={p.selected.size === 0 || !otherPath()}
          onClick={() => send(selectedEntries(), otherPath())}
          data-testid="files-transfer-selected"
        />
        <IconButton icon="folderPlus" title={t("files.new_folder")} onClick={newFolder} data-testid="files-new-folder" />
        <IconButton icon="filePlus" title={t("files.new_file")} onClick={newFile} data-testid="files-new-file" />
        <Toggle checked={p.showHidden} onChange={(v) => setPane(hostId, side, { showHidden: v })} label={t("files.hidden")} data-testid="files-hidden" />
      </header>
      <nav class="crumbs" aria-label={t("files.path")}>
        {crumbs.map((c, i) => (
          <button type="button" key={c.path} class="crumb" data-path={c.path} onClick={() => navigate(hostId, side, c.path)} onDragOver={dragOver} onDrop={(e) => drop(e, c.path)}>
            {i > 1 && <span class="crumb-sep">/</span>}
            {i === 0 ? "/" : c.name}
          </button>
        ))}
      </nav>
      <form
        class="fpane-search"
        onSubmit={(e) => {
          e.preventDefault();
          if (p.filter.trim()) run(searchPane(hostId, side, p.filter), t("files.search_failed"));
        }}
      >
        <div class="search">
          <Icon name="search" />
          <TextInput value={p.filter} onInput={(v) => setPane(hostId, side, { filter: v })} placeholder={t("files.filter")} data-testid="files-search-input" />
        </div>
        <Button type="submit" disabled={!p.filter.trim()} data-testid="files-search">
          {t("files.search")}
        </Button>
      </form>
      <div class="fhead" role="row">
        <button type="button" class="fcol-name" onClick={() => sortBy("name")} data-sort="name">
          {t("files.col.name")}
          {arrow("name")}
        </button>
        <button type="button" class="fcol-size" onClick={() => sortBy("size")} data-sort="size">
          {t("files.col.size")}
          {arrow("size")}
        </button>
        <button type="button" class="fcol-time" onClick={() => sortBy("modified")} data-sort="modified">
          {t("files.col.modified")}
          {arrow("modified")}
        </button>
        {remote && <span class="fcol-perm">{t("files.col.permissions")}</span>}
      </div>
      {remote && fileSessionLost(hostId) && (
        <div class="fpane-note fpane-lost" data-testid="files-connection-lost">
          <Icon name="warn" />
          <span class="fpane-note-text">{t("files.connection_lost")}</span>
          <Button kind="primary" icon="refresh" onClick={() => refresh(hostId, side)} disabled={p.loading} data-testid="files-reconnect">
            {t("files.reconnect")}
          </Button>
        </div>
      )}
      {s && (
        <div class="fpane-note" data-testid="files-search-state">
          {s.running ? <Spinner /> : <Icon name="search" />}
          <span class="fpane-note-text">
            {s.running
              ? t("files.searching", { query: s.query, scanned: s.scanned, found: s.found })
              : s.error
                ? t("files.search_failed")
                : t(s.result?.cancelled ? "files.search_cancelled" : s.result?.truncated ? "files.search_truncated" : "files.search_done", { query: s.query, found: s.found, scanned: s.scanned })}
          </span>
          {s.running ? (
            <Button onClick={() => stopSearch(hostId, side)}>{t("files.stop")}</Button>
          ) : (
            <Button onClick={() => closeSearch(hostId, side)} data-testid="files-search-close">
              {t("files.back_to_folder")}
            </Button>
          )}
        </div>
      )}
      <div
        class="fpane-body"
        ref={list}
        tabIndex={0}
        onContextMenu={paneMenu}
        onDragOver={dragOver}
        onDragLeave={(e) => !e.currentTarget.contains(e.relatedTarget) && setDropping(false)}
        onDrop={(e) => drop(e, null)}
        onClick={(e) => e.target === e.currentTarget && setPane(hostId, side, { selected: new Set(), anchor: null })}
      >
        {p.error ? (
          <div class="fpane-message">
            <ErrorText error={p.error} />
          </div>
        ) : p.loading && items.length === 0 ? (
          <div class="fpane-message">
            <Spinner />
          </div>
        ) : items.length === 0 ? (
          <div class="fpane-message muted">{searching ? (s.running ? "" : t("files.no_matches")) : p.filter.trim() ? t("files.no_matches") : t("files.empty_folder")}</div>
        ) : (
          <VirtualList items={items} rowHeight={ROW_HEIGHT} renderRow={renderRow} class="frows" data-testid="files-rows" data-count={items.length} />
        )}
      </div>
      <footer class="fpane-foot">
        {busy ? (
          <div class="fbusy" data-testid="files-busy">
            <Spinner />
            <span class="fbusy-text">{t("files.deleting", { completed: busy.completed, path: busy.currentPath })}</span>
            <Button onClick={() => busy.cancel?.()} data-testid="files-busy-cancel">
              {t("common.cancel")}
            </Button>
          </div>
        ) : (
          <span class="muted" data-testid="files-count">
            {t("files.count", { count: items.length, selected: p.selected.size })}
          </span>
        )}
      </footer>
    </section>
  );
}
