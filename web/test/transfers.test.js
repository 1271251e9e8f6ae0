import { calls, emitEvent, setHandlers } from "./fake_backend.js";
import { test } from "node:test";
import assert from "node:assert/strict";
import { allowedActions, decisionsOf, mergeTransfer, progressOf, sortTransfers, transferName, transferState } from "../src/lib/transfers.js";
import { config } from "../src/stores/settings.js";
import {
  forgetFinished, initTransfers, refreshHealth, journalProblem, limits, postponed, questions, reopenQuestion, saveLimits, saveProblem, skippedFiles, startBatch, transferList, transfers,
} from "../src/stores/transfers.js";
import { copyAndWait } from "../src/stores/transferHook.js";
import { navigate, workspaces } from "../src/stores/files.js";

const tick = (ms = 5) => new Promise((r) => setTimeout(r, ms));
async function until(test, what, limit = 2000) {
  const end = Date.now() + limit;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await tick();
  }
}

const base = { managed: true, direction: "download", kind: "file", sessionId: "s-1", localPath: "/l/a", remotePath: "/r/a", hostId: "h-1", hostName: "box", parentId: null, conflictGroup: null, conflictRequest: 0, skippedSymlinks: 0, transferred: 0, total: 0, done: false, paused: false, error: null, running: false, waitingForConnection: false, queued: false, priority: "normal", bytesPerSecond: 0, detailCount: 0 };
const summary = (id, revision, more = {}) => ({ ...base, id, taskId: id, fileName: id, revision, ...more });

test("summaries and removals merge by revision, whichever arrives first", () => {
  const gone = {};
  let list = {};
  list = mergeTransfer(list, gone, summary("a", 3, { transferred: 30 }));
  assert.equal(mergeTransfer(list, gone, summary("a", 2, { transferred: 20 })), list, "an older summary changes nothing");
  assert.equal(mergeTransfer(list, gone, summary("a", 3)), list, "nor does the same revision again");
  list = mergeTransfer(list, gone, summary("a", 4, { transferred: 40 }));
  assert.equal(list.a.transferred, 40);
  // A removal, then the older summary of a snapshot built before it.
  list = mergeTransfer(list, gone, { id: "a", revision: 5, removed: true });
  assert.deepEqual(list, {});
  assert.deepEqual(mergeTransfer(list, gone, summary("a", 4)), {});
  // A removal that arrives before the snapshot that still lists the transfer.
  list = mergeTransfer(list, gone, { id: "b", revision: 9, removed: true });
  assert.deepEqual(mergeTransfer(list, gone, summary("b", 8)), {});
  assert.equal(mergeTransfer(list, gone, null), list);
});

test("a summary's flags read as one state, with the buttons that state allows", () => {
  const cases = [
    [{ running: true, queued: true }, "queued"],
    [{ running: true }, "running"],
    [{ running: true, stage: "awaiting-conflicts", needsConflicts: [{ remotePath: "/r/a", localPath: "/l/a", size: 1, existingSize: 2 }] }, "conflict"],
    [{ running: true, stage: "awaiting-conflicts", needsConflicts: [] }, "running"],
    [{ paused: true }, "paused"],
    [{ done: true }, "completed"],
    [{ done: true, error: "error.fallback: disk full" }, "failed"],
    [{ done: true, error: "cancelled" }, "cancelled"],
    [{ done: true, error: "error.fallback: cancelled" }, "cancelled"],
    [{ waitingForConnection: true, error: "ssh.channel_failed: gone" }, "waiting"],
    [{}, "idle"],
  ];
  for (const [flags, state] of cases) assert.equal(transferState({ ...base, ...flags }), state, JSON.stringify(flags));
  assert.deepEqual(allowedActions("running"), { pause: true, resume: false, cancel: true, retry: false, forget: false });
  assert.deepEqual(allowedActions("paused"), { pause: false, resume: true, cancel: true, retry: false, forget: true });
  assert.deepEqual(allowedActions("failed"), { pause: false, resume: false, cancel: false, retry: true, forget: true });
  assert.equal(progressOf({ ...base, transferred: 5, total: 20 }), 0.25);
  assert.equal(progressOf({ ...base, totalFiles: 4, completedFiles: 1 }), 0.25);
  assert.equal(progressOf({ ...base }), null);
  // Unfinished first, newest first within each part.
  const list = { old: summary("old", 1, { running: true }), done: summary("done", 1, { done: true }), fresh: summary("fresh", 1, { paused: true }), now: summary("now", 1, { running: true }) };
  assert.deepEqual(sortTransfers(list, { old: 1, done: 2, fresh: 3, now: 4 }).map((s) => s.id), ["now", "old", "fresh", "done"]);
  // A rename names the target it starts from; a missing choice overwrites.
  const cands = [{ remotePath: "/r/x", localPath: "/l/x" }, { remotePath: "/r/y", localPath: "/l/y" }];
  assert.deepEqual(decisionsOf(cands, { "/r/x": "rename" }), { "/r/x": { action: "rename", localPath: "/l/x" }, "/r/y": { action: "overwrite" } });
});

// The store against the stand-in bridge: one start-up for the whole file.
const asked = [];
let answer = null; // what the next question gets: a reply, or undefined to put it off
const askConflict = async (s) => {
  asked.push(`${s.id}#${s.conflictRequest}`);
  return answer;
};
const backend = (extra = {}) =>
  setHandlers({
    transfers_snapshot: () => [],
    transfers_health: () => null,
    transfer_limits: ({ limits: l }) => l ?? { globalConcurrency: 8, hostConcurrency: 4, bytesPerSecond: 0, hostBytesPerSecond: 0 },
    transfer_resolve_conflicts: () => null,
    ...extra,
  });

test("start-up listens before it reads the list, and keeps the newer of both", async () => {
  backend({
    // A change sent while the snapshot is built is newer than what the snapshot holds.
    transfers_snapshot: () => {
      emitEvent("transfers://changed", summary("t-1", 7, { transferred: 70, running: true }));
      return [summary("t-1", 6, { transferred: 60 }), summary("t-2", 2, { done: true })];
    },
    transfers_health: () => "read transfer journal: expected value at line 1",
  });
  await initTransfers({ askConflict });
  assert.equal(transfers.value["t-1"].transferred, 70);
  assert.equal(transfers.value["t-2"].revision, 2);
  assert.equal(journalProblem.value, "read transfer journal: expected value at line 1");
  await until(() => limits.value, "the limits");
  assert.equal(limits.value.globalConcurrency, 8);
  // A failed save shows until the journal's health says it is well again.
  emitEvent("transfers://persistence-error", "error.fallback: No space left on device");
  assert.equal(saveProblem.value, "error.fallback: No space left on device");
  await refreshHealth();
  assert.equal(saveProblem.value, "error.fallback: No space left on device", "the journal is still not well");
  backend({ transfers_health: () => null });
  await refreshHealth();
  assert.equal(saveProblem.value, null);
  assert.equal(journalProblem.value, null);
  emitEvent("transfers://changed", { id: "t-2", revision: 3, removed: true });
  assert.deepEqual(transferList.value.map((s) => s.id), ["t-1"]);
});

test("a request starts one managed transfer per item, all in one batch", async () => {
  config.value = { hosts: { hosts: [{ id: "h-1", name: "box", host: "127.0.0.1" }] } };
  let n = 0;
  backend({ transfer_start: ({ localPath }) => (localPath === "/l/bad" ? Promise.reject({ code: "error.fallback", detail: "stat /l/bad: No such file or directory" }) : `u-${++n}`) });
  const items = [
    { localPath: "/l/a.txt", remotePath: "/r/a.txt", kind: "file" },
    { localPath: "/l/bad", remotePath: "/r/bad", kind: "file" },
    { localPath: "/l/dir", remotePath: "/r/dir", kind: "dir" },
  ];
  const ids = await startBatch({ hostId: "h-1", sessionId: "s-1", direction: "upload", items });
  assert.deepEqual(ids, ["u-1", "u-2"], "the items that started, past one that did not");
  const starts = calls.filter((c) => c.cmd === "transfer_start").map((c) => c.args);
  assert.equal(starts.length, 3);
  const presentation = { hostId: "h-1", hostName: "box", taskId: starts[0].presentation.taskId, options: { preserveModified: true } };
  assert.deepEqual(starts[2], { sessionId: "s-1", direction: "upload", kind: "dir", localPath: "/l/dir", remotePath: "/r/dir", presentation });
  assert.ok(starts.every((a) => a.presentation.taskId === starts[0].presentation.taskId && a.presentation.taskId.startsWith("batch-")));
  // The targets keep their sources' times, unless the setting turns that off.
  config.value = { ...config.value, settings: { fileTransfer: { preserveModified: false } } };
  await startBatch({ hostId: "h-1", sessionId: "s-1", direction: "download", items: [items[0]] });
  assert.deepEqual(calls.filter((c) => c.cmd === "transfer_start").at(-1).args.presentation.options, { preserveModified: false });
  config.value = { hosts: config.value.hosts };
  await assert.rejects(startBatch({ hostId: "h-1", sessionId: "s-1", direction: "upload", items: [items[1]] }), (err) => /No such file/.test(err.detail));
});

const candidate = (name) => ({ remotePath: `/r/${name}`, localPath: `/l/${name}`, size: 10, existingSize: 4 });
const question = (id, revision, request, group, names) =>
  summary(id, revision, { running: true, taskId: group, conflictRequest: request, stage: "awaiting-conflicts", needsConflicts: names.map(candidate) });
const resolves = () => calls.filter((c) => c.cmd === "transfer_resolve_conflicts").map((c) => c.args);

test("a conflict is asked once; its answer, and 'apply to all' for the batch, reach the backend", async () => {
  backend();
  asked.length = 0;
  answer = { choices: { "/r/x": "rename", "/r/y": "skip" }, all: null };
  emitEvent("transfers://changed", question("c-1", 1, 1, "batch-A", ["x", "y"]));
  await until(() => resolves().length === 1, "the first answer");
  assert.deepEqual(resolves()[0], { transferId: "c-1", request: 1, decisions: { "/r/x": { action: "rename", localPath: "/l/x" }, "/r/y": { action: "skip" } } });
  // The summary keeps the answered question until a later progress replaces it: not asked again.
  emitEvent("transfers://changed", question("c-1", 2, 1, "batch-A", ["x", "y"]));
  await tick(20);
  assert.deepEqual(asked, ["c-1#1"]);
  // "Apply to all": the batch's next question is answered without a dialog.
  answer = { choices: { "/r/z": "overwrite" }, all: "overwrite" };
  emitEvent("transfers://changed", question("c-2", 1, 1, "batch-B", ["z"]));
  await until(() => resolves().length === 2, "the second answer");
  emitEvent("transfers://changed", question("c-3", 1, 4, "batch-B", ["w"]));
  await until(() => resolves().length === 3, "the batch's preset answer");
  assert.deepEqual(resolves()[2], { transferId: "c-3", request: 4, decisions: { "/r/w": { action: "overwrite" } } });
  assert.deepEqual(asked, ["c-1#1", "c-2#1"]);
  assert.equal(questions.value.length, 0);
});

test("a put-off question waits for the queue row; one the transfer stopped asking is dropped", async () => {
  backend({ transfer_resolve_conflicts: () => Promise.reject({ code: "error.fallback", detail: "conflict request has expired" }) });
  asked.length = 0;
  answer = undefined;
  emitEvent("transfers://changed", question("p-1", 1, 2, "batch-C", ["q"]));
  await until(() => postponed.value["p-1"] === 2, "the question put off");
  emitEvent("transfers://changed", question("p-1", 2, 2, "batch-C", ["q"]));
  await tick(20);
  assert.deepEqual(asked, ["p-1#2"], "not asked again by itself");
  answer = { choices: { "/r/q": "skip" }, all: null };
  reopenQuestion("p-1");
  await until(() => resolves().length === 1, "the answer");
  assert.deepEqual(asked, ["p-1#2", "p-1#2"]);
  // The backend found the question expired (the transfer was paused meanwhile): no error, no new dialog.
  await tick(20);
  assert.equal(questions.value.length, 0);
  // A transfer that stops asking leaves the list of questions.
  emitEvent("transfers://changed", question("p-2", 1, 1, "batch-D", ["v"]));
  emitEvent("transfers://changed", summary("p-2", 2, { paused: true, taskId: "batch-D", conflictRequest: 1 }));
  assert.ok(!questions.value.some((s) => s.id === "p-2"));
});

test("an answer the backend refuses is not sent again by itself", async () => {
  backend({ transfer_resolve_conflicts: () => Promise.reject({ code: "error.fallback", detail: "stat /l/k (1): Permission denied" }) });
  asked.length = 0;
  answer = { choices: { "/r/k": "rename" }, all: "rename" };
  emitEvent("transfers://changed", question("f-1", 1, 1, "batch-E", ["k"]));
  await until(() => postponed.value["f-1"] === 1, "the refused answer left to the row");
  emitEvent("transfers://changed", question("f-1", 2, 1, "batch-E", ["k"]));
  await tick(20);
  assert.equal(resolves().length, 1);
  assert.deepEqual(asked, ["f-1#1"]);
});

test("a copy of an opened file overwrites without asking and waits for the end", async () => {
  asked.length = 0;
  backend({ transfer_start: () => "e-1", transfer_status: () => ({ transferred: 0, total: 5, done: false, paused: false, error: null }) });
  const copy = copyAndWait({ hostId: "h-1", sessionId: "s-1", direction: "upload", items: [{ localPath: "/tmp/x", remotePath: "/r/x", kind: "file" }], conflict: "overwrite", quiet: true });
  await until(() => calls.some((c) => c.cmd === "transfer_start"), "the start");
  const batch = calls.find((c) => c.cmd === "transfer_start").args.presentation.taskId;
  emitEvent("transfers://changed", question("e-1", 1, 1, batch, ["x"]));
  await until(() => resolves().length === 1, "the preset answer");
  assert.deepEqual(resolves()[0].decisions, { "/r/x": { action: "overwrite" } });
  emitEvent("transfers://changed", summary("e-1", 2, { done: true, transferred: 5, total: 5, taskId: batch }));
  assert.equal(await copy, "e-1");
  assert.deepEqual(asked, []);
  // A failed copy rejects with the transfer's error.
  backend({ transfer_start: () => "e-2", transfer_status: () => null });
  const failing = copyAndWait({ hostId: "h-1", sessionId: "s-1", direction: "download", items: [{ localPath: "/tmp/y", remotePath: "/r/y", kind: "file" }] });
  await until(() => calls.some((c) => c.cmd === "transfer_start"), "the second start");
  emitEvent("transfers://changed", summary("e-2", 1, { done: true, error: "error.fallback: remote source file not found" }));
  await assert.rejects(failing, (err) => err.detail === "error.fallback: remote source file not found");
});

test("finished transfers are forgotten; limits go to the backend whole", async () => {
  backend({ transfer_forget: () => null });
  const before = Object.keys(transfers.value).length;
  const finished = Object.values(transfers.value).filter((s) => s.done).length;
  assert.ok(finished >= 2);
  assert.equal(await forgetFinished(), finished);
  assert.equal(Object.keys(transfers.value).length, before - finished);
  assert.ok(Object.values(transfers.value).every((s) => !s.done));
  assert.equal(calls.filter((c) => c.cmd === "transfer_forget").length, finished);
  const l = { globalConcurrency: 2, hostConcurrency: 1, bytesPerSecond: 1024, hostBytesPerSecond: 0 };
  assert.deepEqual(await saveLimits(l), l);
  assert.deepEqual(calls.at(-1), { cmd: "transfer_limits", args: { limits: l } });
  backend({ transfer_limits: () => Promise.reject({ code: "error.fallback", detail: "concurrency limits must be global 1–32 and per host 1–16" }) });
  await assert.rejects(saveLimits({ ...l, globalConcurrency: 40 }));
  assert.deepEqual(limits.value, l, "a refused change keeps the limits shown");
});

test("a finished upload lists the remote folder it wrote into again, once", async () => {
  workspaces.value = [{ hostId: "h-1", sessionId: "s-1", status: "online", error: null }];
  backend({ sftp_list: () => [], fs_list: () => [] });
  await navigate("h-1", "remote", "/r/in");
  await navigate("h-1", "local", "/l");
  const lists = () => calls.filter((c) => c.cmd === "sftp_list").length;
  assert.equal(lists(), 1);
  const up = (revision, more) => summary("w-1", revision, { direction: "upload", localPath: "/l/a", remotePath: "/r/in/a (1)", ...more });
  emitEvent("transfers://changed", up(1, { running: true }));
  emitEvent("transfers://changed", up(2, { done: true }));
  emitEvent("transfers://changed", up(3, { done: true }));
  await until(() => lists() === 2, "the listing again");
  await tick(20);
  assert.equal(lists(), 2);
  assert.equal(calls.filter((c) => c.cmd === "fs_list").length, 1, "the local pane is not the target");
});

test("the queue shows what the user asked for, named and counted as it ended", async () => {
  const results = { "d-1": [{ path: "/l/t/a", target: "/r/t/a", outcome: "skipped", message: "conflict decision" }, { path: "/l/t/b", target: "/r/t/b", outcome: "skipped", message: "conflict decision" }] };
  backend({ transfer_results: ({ transferId }) => results[transferId] ?? [], transfer_forget: () => null });
  // The scratch copies of a preview and of the editor's save run in the preview slot and are never rows; once ended they are forgotten.
  emitEvent("transfers://changed", summary("own-1", 1, { priority: "preview", running: true }));
  emitEvent("transfers://changed", summary("own-2", 1, { priority: "preview", direction: "upload", fileName: "532ed4bb-note.txt", localPath: "/tmp/s/532ed4bb-note.txt", remotePath: "/r/note.txt", done: true }));
  assert.ok(!transferList.value.some((s) => s.id.startsWith("own-")));
  await until(() => calls.some((c) => c.cmd === "transfer_forget" && c.args.transferId === "own-2"), "the ended copy forgotten");
  assert.ok(!calls.some((c) => c.cmd === "transfer_forget" && c.args.transferId === "own-1"), "one still running stays");
  // A "keep both" upload is named after its new target; a download after its local target.
  assert.equal(transferName(summary("k", 1, { direction: "upload", fileName: "hello.py", localPath: "/l/hello.py", remotePath: "/r/hello (1).py" })), "hello (1).py");
  assert.equal(transferName(summary("k", 1, { direction: "download", fileName: "notes.txt", remotePath: "/r/notes.txt", localPath: "/l/notes (1).txt" })), "notes (1).txt");
  // A finished folder whose files a decision skipped has them counted from its results.
  emitEvent("transfers://changed", summary("d-1", 2, { kind: "dir", direction: "upload", done: true, totalFiles: 5, completedFiles: 5, detailCount: 2 }));
  await until(() => skippedFiles.value["d-1"]?.skipped === 2, "the skipped files counted");
  emitEvent("transfers://changed", summary("d-2", 2, { kind: "dir", done: true, totalFiles: 5, completedFiles: 5, detailCount: 0 }));
  await tick(20);
  assert.ok(!calls.some((c) => c.cmd === "transfer_results" && c.args.transferId === "d-2"), "a folder without results is not asked");
});
