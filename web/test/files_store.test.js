import { calls, emitEvent, isListening, setHandlers } from "./fake_backend.js";
import { test } from "node:test";
import assert from "node:assert/strict";
import { createFile, deleteEntries, fileSessionLost, followFileSessions, navigate, pane, renameEntry, searchPane, transferRequest, workspaces } from "../src/stores/files.js";
import { snapshots } from "../src/stores/connections.js";
import { config } from "../src/stores/settings.js";
import { copyAndWait, setTransferStarter, startTransfers } from "../src/stores/transferHook.js";

const H = "host-1";
const SESSION = "session-1";
const entry = (path, kind = "file") => ({ name: path.split("/").pop(), path, kind, size: 1 });
workspaces.value = [{ hostId: H, sessionId: SESSION, status: "online", error: null }];

test("a local new file or rename never replaces what is there", async () => {
  const existing = new Set(["/l/taken.txt"]);
  setHandlers({
    fs_list: () => [entry("/l/taken.txt")],
    editor_local_stat: ({ path }) => (existing.has(path) ? { revision: "1:1", size: 1, modified: 1, isDir: false } : Promise.reject({ code: "error.fallback", detail: "stat failed" })),
    fs_write_text: () => null,
    fs_rename: () => null,
  });
  await navigate(H, "local", "/l");
  await assert.rejects(createFile(H, "local", "taken.txt"), (err) => /already exists/.test(err.detail));
  assert.ok(!calls.some((c) => c.cmd === "fs_write_text"));
  await createFile(H, "local", "new.txt");
  assert.deepEqual(calls.find((c) => c.cmd === "fs_write_text").args, { path: "/l/new.txt", content: "" });
  await assert.rejects(renameEntry(H, "local", entry("/l/new.txt"), "taken.txt"), (err) => /already exists/.test(err.detail));
  assert.ok(!calls.some((c) => c.cmd === "fs_rename"));
  await assert.rejects(renameEntry(H, "local", entry("/l/new.txt"), "../x"));
  await renameEntry(H, "local", entry("/l/new.txt"), "other.txt");
  assert.deepEqual(calls.find((c) => c.cmd === "fs_rename").args, { oldPath: "/l/new.txt", newPath: "/l/other.txt" });
});

test("a remote listing keeps the selection of entries still there; a failure shows in the pane", async () => {
  let listing = [entry("/r/a"), entry("/r/b")];
  setHandlers({ sftp_list: ({ sessionId, path }) => (sessionId === SESSION && path === "/r" ? listing : Promise.reject({ code: "sftp.readdir_failed", detail: `${path}: No such file` })) });
  await navigate(H, "remote", "/r");
  assert.equal(pane(H, "remote").entries.length, 2);
  pane(H, "remote").selected.add("/r/a");
  pane(H, "remote").selected.add("/r/b");
  listing = [entry("/r/a")];
  await navigate(H, "remote", "/r");
  assert.deepEqual([...pane(H, "remote").selected], ["/r/a"]);
  await navigate(H, "remote", "/gone");
  assert.equal(pane(H, "remote").error.code, "sftp.readdir_failed");
  assert.deepEqual(pane(H, "remote").entries, []);
});

test("a remote delete follows its progress events and ends with a fresh listing", async () => {
  const seen = [];
  setHandlers({
    sftp_list: () => [],
    async sftp_delete_many_with_progress({ opId, sessionId, paths }) {
      assert.equal(sessionId, SESSION);
      assert.deepEqual(paths, ["/r/a", "/r/d"]);
      assert.ok(isListening(`fs-progress://${opId}`));
      emitEvent(`fs-progress://${opId}`, { completed: 3, total: 0, currentPath: "/r/d/x", stage: "working" });
      await new Promise((r) => setTimeout(r, 10));
      seen.push(pane(H, "remote").busy);
      return null;
    },
  });
  await navigate(H, "remote", "/r");
  const result = await deleteEntries(H, "remote", ["/r/a", "/r/d"]);
  assert.deepEqual(result, { cancelled: false });
  assert.equal(seen[0].completed, 3);
  assert.equal(seen[0].currentPath, "/r/d/x");
  assert.equal(pane(H, "remote").busy, null);
  assert.equal(calls.filter((c) => c.cmd === "sftp_list").length, 2); // before and after
});

test("a search hands its options on and keeps its result apart from the listing", async () => {
  const found = { entries: [entry("/r/docs/readme.md")], errors: [], scanned: 40, truncated: false, cancelled: false };
  setHandlers({ sftp_list: () => [entry("/r/docs", "dir")], sftp_search: () => found });
  await navigate(H, "remote", "/r");
  await searchPane(H, "remote", "read");
  const s = pane(H, "remote").search;
  assert.equal(s.running, false);
  assert.equal(s.found, 1);
  const call = calls.find((c) => c.cmd === "sftp_search").args;
  assert.equal(call.root, "/r");
  assert.equal(call.query, "read");
  assert.equal(call.showHidden, false);
  assert.equal(pane(H, "remote").entries.length, 1); // the folder's own listing is kept
});

test("a drop becomes one request of the dragged entries into the target folder", () => {
  const up = transferRequest(H, "local", [entry("/l/a.txt"), entry("/l/dir", "dir")], "/r/in");
  assert.deepEqual(up, {
    hostId: H,
    sessionId: SESSION,
    direction: "upload",
    items: [
      { localPath: "/l/a.txt", remotePath: "/r/in/a.txt", kind: "file" },
      { localPath: "/l/dir", remotePath: "/r/in/dir", kind: "dir" },
    ],
  });
  const down = transferRequest(H, "remote", [entry("/r/x.log")], "/");
  assert.deepEqual(down.items, [{ localPath: "/x.log", remotePath: "/r/x.log", kind: "file" }]);
  assert.equal(down.direction, "download");
});

test("without the queue, transfers go to transfer_start and a copy waits for its end", async () => {
  setHandlers({ transfer_start: (args) => `t-${args.direction}`, transfer_status: () => ({ transferred: 0, total: 5, done: false, paused: false, error: null }) });
  const waiting = copyAndWait({ hostId: H, sessionId: SESSION, direction: "download", items: [{ localPath: "/tmp/a", remotePath: "/r/a", kind: "file" }] });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(calls[0], { cmd: "transfer_start", args: { sessionId: SESSION, direction: "download", kind: "file", localPath: "/tmp/a", remotePath: "/r/a", presentation: { hostId: H, options: { preserveModified: true } } } });
  emitEvent("transfer://t-download", { transferred: 5, total: 5, done: true });
  assert.equal(await waiting, "t-download");
  // A transfer that ended before anyone listened is found by its status; a failure rejects.
  setHandlers({ transfer_start: () => "t-2", transfer_status: () => ({ transferred: 1, total: 5, done: true, paused: false, error: "disk full" }) });
  await assert.rejects(copyAndWait({ hostId: H, sessionId: SESSION, direction: "upload", items: [{ localPath: "/a", remotePath: "/b" }] }), (err) => err.detail === "disk full");
  // The queue's own starter takes over once installed.
  const got = [];
  setTransferStarter(async (req) => (got.push(req), ["q-1"]));
  assert.deepEqual(await startTransfers({ direction: "upload", items: [] }), ["q-1"]);
  assert.equal(got.length, 1);
  setTransferStarter(null);
});

test("an online workspace follows its host's file session when it comes back with a new id", async () => {
  const listed = [];
  setHandlers({ sftp_list: ({ sessionId, path }) => (listed.push([sessionId, path]), [entry(`${path}/a`)]) });
  await navigate(H, "remote", "/r");
  listed.length = 0;
  // Still connecting, or the same id: nothing changes.
  followFileSessions({ [H]: { file: { status: "connecting", sessionId: "" } } });
  followFileSessions({ [H]: { file: { status: "online", sessionId: SESSION } } });
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(listed, []);
  followFileSessions({ [H]: { file: { status: "online", sessionId: "session-2" } }, other: { file: { status: "online", sessionId: "s-9" } } });
  assert.equal(workspaces.value[0].sessionId, "session-2");
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(listed, [["session-2", "/r"]]);
  workspaces.value = [{ hostId: H, sessionId: SESSION, status: "online", error: null }];
});

test("a remote listing whose file session is gone asks for the host's file session again and lists on the new one", async () => {
  config.value = { hosts: { hosts: [{ id: H, name: "h", host: "h.example", port: 22, username: "u", auth: { type: "agent" } }] } };
  const listed = [];
  setHandlers({
    sftp_list: ({ sessionId, path }) => (listed.push(sessionId), sessionId === SESSION ? Promise.reject({ code: "sftp.ssh_session_not_found", detail: SESSION }) : [entry(`${path}/a`)]),
    connection_ensure: ({ host, owner }) => (assert.equal(owner, "file"), assert.equal(host.id, H), "session-new"),
  });
  snapshots.value = { [H]: { hostId: H, file: { status: "offline", sessionId: "", error: { code: "error.fallback", detail: "connect: Connection refused" } } } };
  assert.ok(fileSessionLost(H), "a workspace whose session the host no longer publishes has lost it");
  await navigate(H, "remote", "/r");
  assert.deepEqual(listed, [SESSION, "session-new"]);
  assert.equal(pane(H, "remote").error, null);
  assert.equal(workspaces.value[0].sessionId, "session-new");
  snapshots.value = { [H]: { hostId: H, file: { status: "online", sessionId: "session-new" } } };
  assert.ok(!fileSessionLost(H));
  // Any other failure is shown as it is, without asking again.
  setHandlers({ sftp_list: () => Promise.reject({ code: "sftp.readdir_failed", detail: "/r: Permission denied" }) });
  await navigate(H, "remote", "/r");
  assert.equal(pane(H, "remote").error.code, "sftp.readdir_failed");
  assert.ok(!calls.some((c) => c.cmd === "connection_ensure"));
  workspaces.value = [{ hostId: H, sessionId: SESSION, status: "online", error: null }];
  snapshots.value = {};
});
