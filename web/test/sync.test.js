import { calls, emitEvent, setHandlers } from "./fake_backend.js";
import { test } from "node:test";
import assert from "node:assert/strict";
import { defaultSelection, excludesProblem, parseExcludes, planCounts, selectAction, selectionSummary, toggleSelection } from "../src/lib/sync.js";
import { describeError, isSyncConflict } from "../src/lib/errors.js";
import { t } from "../src/i18n/index.js";
import { config } from "../src/stores/settings.js";
import { workspaces } from "../src/stores/files.js";
import {
  applySelection, compare, deleteRule, initSync, openCompare, remoteWatch, rescanRule, ruleProgress, rules, rulesProblem, runCompare, saveRule, selectChanges, setCompare,
  setRemoteWatch, setRuleEnabled, toggleChange,
} from "../src/stores/sync.js";

const tick = (ms = 5) => new Promise((r) => setTimeout(r, ms));
async function until(check, what, limit = 2000) {
  const end = Date.now() + limit;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await tick();
  }
}

const ch = (path, action, more = {}) => ({ path, action, size: more.size ?? (action === "mkdir" ? 0 : 10), directory: more.directory ?? action === "mkdir" });
// A plan as the backend orders it (byte order of the path).
const PLAN = [
  ch("a", "mkdir"),
  ch("a/b", "mkdir"),
  ch("a/b/c.txt", "new", { size: 100 }),
  ch("a/d.txt", "new", { size: 5 }),
  ch("keep.txt", "unchanged"),
  ch("link", "skipped"),
  ch("old", "delete", { directory: true, size: 0 }),
  ch("old/x.txt", "delete"),
  ch("old/y", "delete", { directory: true, size: 0 }),
  ch("old/y/z.txt", "delete"),
  ch("top.txt", "changed", { size: 7 }),
];
const paths = (set) => [...set].sort();

test("a fresh plan selects its copies and folders, never a delete or an inert path", () => {
  assert.deepEqual(paths(defaultSelection(PLAN)), ["a", "a/b", "a/b/c.txt", "a/d.txt", "top.txt"]);
  const counts = planCounts(PLAN);
  assert.equal(counts.delete, 4);
  assert.equal(counts.mkdir, 2);
  assert.equal(counts.blocked, 0);
  assert.deepEqual(selectionSummary(PLAN, defaultSelection(PLAN)), { count: 5, bytes: 112, deletes: 0 });
});

test("the selection keeps a plan applicable: new folders above a copy, deletes below a folder's delete", () => {
  const cases = [
    // [start, path, on, expected]
    [[], "a/b/c.txt", true, ["a", "a/b", "a/b/c.txt"]],
    [["a", "a/b", "a/b/c.txt", "a/d.txt", "top.txt"], "a", false, ["top.txt"]],
    [["a", "a/b", "a/b/c.txt", "a/d.txt"], "a/b", false, ["a", "a/d.txt"]],
    [["a", "a/b", "a/b/c.txt"], "a/b/c.txt", false, ["a", "a/b"]],
    [[], "old", true, ["old", "old/x.txt", "old/y", "old/y/z.txt"]],
    [["old", "old/x.txt", "old/y", "old/y/z.txt"], "old/y/z.txt", false, ["old/x.txt"]],
    [["old", "old/x.txt", "old/y", "old/y/z.txt"], "old", false, ["old/x.txt", "old/y", "old/y/z.txt"]],
    // Paths the apply would refuse are never selected.
    [[], "keep.txt", true, []],
    [[], "link", true, []],
    [[], "nowhere", true, []],
  ];
  for (const [start, path, on, expected] of cases) assert.deepEqual(paths(toggleSelection(PLAN, new Set(start), path, on)), expected, `${path} ${on ? "on" : "off"} from [${start}]`);
  assert.deepEqual(paths(selectAction(PLAN, new Set(), "delete", true)), ["old", "old/x.txt", "old/y", "old/y/z.txt"]);
  assert.deepEqual(paths(selectAction(PLAN, defaultSelection(PLAN), "all", false)), []);
  assert.deepEqual(paths(selectAction(PLAN, new Set(), "new", true)), ["a", "a/b", "a/b/c.txt", "a/d.txt"]);
});

test("exclusions are one a line, blank lines dropped, held to the backend's limits", () => {
  assert.deepEqual(parseExcludes("node_modules/\r\n\n  \n*.tmp \n!keep.tmp"), ["node_modules/", "*.tmp ", "!keep.tmp"]);
  assert.equal(excludesProblem(Array(200).fill("x".repeat(512))), null);
  assert.equal(excludesProblem(Array(201).fill("x")), "sync.bad_excludes");
  // Bytes, not characters: 171 three-byte characters are 513 bytes.
  assert.equal(excludesProblem(["中".repeat(170)]), null);
  assert.equal(excludesProblem(["中".repeat(171)]), "sync.bad_excludes");
});

test("the sync engine's refusals read as sentences, the backend's words kept for details", () => {
  const cases = [
    ["invalid sync rule; intervalSeconds must be between 2 and 3600 seconds", "error.hint.sync_rule_interval"],
    ["invalid sync rule; excludes must be at most 200 exclusion patterns of at most 512 bytes each", "error.hint.sync_excludes"],
    ["invalid sync rule; localPath must be a real folder, not a symbolic link: /a", "error.hint.sync_root"],
    ["invalid sync rule; localPath may not be, hold or lie inside the program's own folder /h/d, which holds its settings, known hosts and journals: /h", "error.hint.sync_rule_own_folder"],
    ["invalid sync rule; mode must be \"both\", \"upload\" or \"download\"", "error.hint.sync_rule_invalid"],
    ["enabled sync rules cannot use overlapping roots: localPath /a/b is, holds or lies inside /a of the rule \"A\"", "error.hint.sync_overlap"],
    ["pause the rule and wait for the current operation before editing", "error.hint.sync_running"],
    ["comparison expired; compare again", "error.hint.sync_expired"],
    ["directories changed since comparison; compare again", "error.hint.sync_changed"],
    ["sync root changed: /srv/x", "error.hint.sync_root"],
    ["command `sftp_sync` is not available yet", "error.hint.not_built"],
    ["conflict: both sides changed, target-only edit, type mismatch or deletion not authorized; neither copy overwritten", "error.hint.sync_conflict"],
    ["remote write failed: I/O: the stream ended", "error.hint.connection_lost"],
  ];
  for (const [detail, key] of cases) {
    const d = describeError({ code: "error.fallback", detail });
    assert.equal(d.message, t(key), detail);
    assert.equal(d.detail, detail);
  }
  assert.equal(describeError({ code: "sftp.sync_invalid_exclusion", detail: "[" }).message, t("error.sftp.sync_invalid_exclusion"));
});

test("a rule's conflict reads as a conflict, other failures stay failures", () => {
  const conflict = { path: "a", outcome: "failed", message: "conflict: both sides changed, target-only edit, type mismatch or deletion not authorized; neither copy overwritten" };
  assert.equal(isSyncConflict(conflict), true);
  assert.equal(isSyncConflict({ ...conflict, outcome: "completed" }), false);
  assert.equal(isSyncConflict({ path: "a", outcome: "failed", message: "path changed during sync; compare again: a" }), false);
  assert.equal(isSyncConflict({ path: "a", outcome: "failed" }), false);
});

// ---- the store against the stand-in bridge: one start-up for the whole file ----

const rule = (id, more = {}) => ({
  id, name: id, hostId: "h-1", hostName: "box", localPath: `/l/${id}`, remotePath: `/r/${id}`, mode: "both", excludes: [], intervalSeconds: 60, enabled: true, propagateDeletes: false, conflictPolicy: "manual", ...more,
});
const snap = (r, more = {}) => ({ rule: r, status: r.enabled ? "waiting" : "paused", lastRun: null, results: [], error: null, remoteWatch: null, ...more });

// A small rule manager: what the page sends is what it lists next.
function ruleBackend(extra = {}) {
  const stored = new Map();
  let watch = true;
  setHandlers({
    sync_rules_list: () => [...stored.values()].sort((a, b) => (a.rule.id < b.rule.id ? -1 : 1)),
    sync_rule_save: ({ rule: r }) => {
      if (r.intervalSeconds < 2 || r.intervalSeconds > 3600) return Promise.reject({ code: "error.fallback", detail: "invalid sync rule; intervalSeconds must be between 2 and 3600 seconds" });
      const old = stored.get(r.id);
      stored.set(r.id, snap(r, old ? { lastRun: old.lastRun } : {}));
      return null;
    },
    sync_rule_delete: ({ ruleId }) => (stored.delete(ruleId), null),
    sync_remote_watch: ({ enabled }) => (watch = enabled),
    ...extra,
  });
  return { stored, watch: () => watch };
}

test("start-up listens, tells the backend the stored remote watching, and reads the rules", async () => {
  config.value = { hosts: { hosts: [{ id: "h-1", name: "box", host: "127.0.0.1" }] }, settings: { fileTransfer: { remoteWatch: false } } };
  const b = ruleBackend();
  b.stored.set("r-1", snap(rule("r-1")));
  await initSync();
  assert.deepEqual(Object.keys(rules.value), ["r-1"]);
  assert.equal(rulesProblem.value, null);
  await until(() => b.watch() === false, "the remote watch switch");
  assert.equal(remoteWatch.value, false);
  // A run's end sends the rule's snapshot; its progress shows until then.
  emitEvent("sync://progress", { phase: "scan", opId: "sync-rule:r-1", side: "remote", scanned: 12, path: "a" });
  assert.equal(ruleProgress.value["r-1"].scanned, 12);
  emitEvent("sync://rules", snap(rule("r-1"), { status: "conflict", lastRun: 1700000000, results: [{ path: "a.txt", target: null, outcome: "failed", message: "conflict" }] }));
  assert.equal(rules.value["r-1"].status, "conflict");
  assert.equal(ruleProgress.value["r-1"], undefined);
  await setRemoteWatch(true);
  assert.equal(b.watch(), true);
  assert.equal(config.value.settings.fileTransfer.remoteWatch, true);
});

test("rules are saved, paused, resumed and deleted through the backend, and listed again after each", async () => {
  const b = ruleBackend();
  await saveRule(rule("r-2"));
  assert.equal(rules.value["r-2"].status, "waiting");
  await setRuleEnabled(rules.value["r-2"], false);
  assert.equal(calls.filter((c) => c.cmd === "sync_rule_save").at(-1).args.rule.enabled, false);
  assert.equal(rules.value["r-2"].status, "paused");
  assert.deepEqual(Object.keys(calls.at(-1).args), [], "the list is read after the save");
  // The backend's refusal reaches the editor whole; the list is still read again.
  await assert.rejects(saveRule(rule("r-3", { intervalSeconds: 1 })), (err) => err.detail.startsWith("invalid sync rule;"));
  assert.equal(rules.value["r-3"], undefined);
  assert.equal(calls.at(-1).cmd, "sync_rules_list");
  // The rescan is not built yet: its refusal comes through, nothing else changes.
  await assert.rejects(rescanRule("r-2"), (err) => describeError(err).message === t("error.hint.not_built"));
  await deleteRule("r-2");
  assert.equal(rules.value["r-2"], undefined);
  assert.ok(!b.stored.has("r-2"));
  // A journal that does not load: the list says why.
  setHandlers({ sync_rules_list: () => Promise.reject({ code: "error.fallback", detail: "unsupported sync rule journal version" }) });
  await assert.rejects(deleteRule("x"));
  assert.equal(rulesProblem.value.detail, "unsupported sync rule journal version");
});

test("a compare sends the panel's request, follows its own progress, and selects the plan's copies", async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  let request = null;
  setHandlers({
    sftp_compare_progress: async ({ request: r }) => {
      request = r;
      await gate;
      return { planId: "p-1", changes: PLAN, skipped: [{ path: "link", target: null, outcome: "skipped", message: "unsupported type or symbolic link; never followed" }] };
    },
    file_operation_cancel: () => null,
  });
  openCompare({ hostId: "h-1", sessionId: "s-1", localPath: "/l/site", remotePath: "/srv/site" });
  setCompare({ excludes: "*.tmp\n\nbuild/", mirror: true });
  const done = runCompare();
  await until(() => request, "the compare request");
  assert.deepEqual(
    { ...request, opId: typeof request.opId },
    { opId: "string", sessionId: "s-1", localPath: "/l/site", remotePath: "/srv/site", direction: "upload", excludes: ["*.tmp", "build/"], mirror: true, presentation: { hostId: "h-1", hostName: "box", taskId: request.opId, options: { preserveModified: true } } },
  );
  emitEvent("sync://progress", { phase: "scan", opId: "someone-else", side: "local", scanned: 99, path: "" });
  assert.equal(compare.value.progress, null, "another operation's progress is not ours");
  emitEvent("sync://progress", { phase: "scan", opId: request.opId, side: "remote", scanned: 3, path: "a/b" });
  assert.equal(compare.value.progress.scanned, 3);
  assert.equal(compare.value.running, true);
  release();
  await done;
  assert.equal(compare.value.running, false);
  assert.equal(compare.value.plan.planId, "p-1");
  assert.deepEqual(paths(compare.value.selected), ["a", "a/b", "a/b/c.txt", "a/d.txt", "top.txt"]);
  toggleChange("a", false);
  assert.deepEqual(paths(compare.value.selected), ["top.txt"]);
  selectChanges("delete", true);
  assert.equal(compare.value.selected.size, 5);
});

test("a refused compare shows the backend's error and no plan; a page-side limit never reaches it", async () => {
  setHandlers({ sftp_compare_progress: () => Promise.reject({ code: "sftp.sync_path_missing", detail: "/l/gone" }) });
  openCompare({ hostId: "h-1", sessionId: "s-1", localPath: "/l/gone", remotePath: "/srv/site" });
  // The host's file session was opened again meanwhile: the compare uses the new one.
  workspaces.value = [{ hostId: "h-1", sessionId: "s-2", status: "online", error: null }];
  await runCompare();
  workspaces.value = [];
  assert.equal(calls[0].args.request.sessionId, "s-2");
  assert.equal(compare.value.error.code, "sftp.sync_path_missing");
  assert.equal(compare.value.plan, null);
  setCompare({ excludes: Array(201).fill("x").join("\n") });
  await runCompare();
  assert.equal(calls.length, 1, "nothing more was sent");
  assert.equal(describeError(compare.value.error).message, t("error.hint.sync_excludes"));
});

test("the apply sends the selection once; a plan the backend took needs a new compare, one it never saw stays", async () => {
  let planNo = 0;
  const applied = [];
  const withSync = (sync) =>
    setHandlers({
      sftp_compare_progress: () => ({ planId: `p-${++planNo}`, changes: PLAN, skipped: [] }),
      ...(sync ? { sftp_sync: sync } : {}),
    });
  // Not built yet: the error shows, and the plan is still there to apply later.
  withSync(null);
  openCompare({ hostId: "h-1", sessionId: "s-1", localPath: "/l/site", remotePath: "/srv/site" });
  assert.equal(compare.value.excludes.split("\n").length, 201, "a host's compare keeps its exclusions");
  setCompare({ excludes: "" });
  await runCompare();
  await assert.rejects(applySelection());
  assert.equal(describeError(compare.value.applyError).message, t("error.hint.not_built"));
  assert.equal(compare.value.planUsed, false);
  // Built: the selection and the delete consent go out; the results come back.
  withSync((args) => {
    applied.push(args);
    return args.selected.map((path) => ({ path, target: `/srv/site/${path}`, outcome: "completed", message: null }));
  });
  selectChanges("delete", true);
  const results = await applySelection({ allowDeletes: true });
  assert.equal(applied.length, 1);
  assert.equal(applied[0].planId, "p-1");
  assert.equal(applied[0].allowDeletes, true);
  assert.deepEqual([...applied[0].selected].sort(), paths(compare.value.selected));
  assert.equal(results.length, 9);
  assert.equal(compare.value.planUsed, true);
  assert.equal(await applySelection(), null, "a used plan is not sent again");
  assert.equal(applied.length, 1);
  // A refusal after the backend took the plan: compare again.
  withSync(() => Promise.reject({ code: "error.fallback", detail: "directories changed since comparison; compare again" }));
  await runCompare();
  assert.equal(compare.value.plan.planId, "p-2");
  assert.equal(compare.value.planUsed, false);
  await assert.rejects(applySelection());
  assert.equal(compare.value.planUsed, true);
  assert.equal(describeError(compare.value.applyError).message, t("error.hint.sync_changed"));
});
