import { test } from "node:test";
import assert from "node:assert/strict";
import { config, flushConfig, getIn, loadConfig, mergeDefaults, onWritten, setIn, setSetting, setStoreIo, settings, updateConfig } from "../src/stores/settings.js";
import { actionForChord, effectiveShortcuts, shortcutConflicts } from "../src/stores/shortcuts.js";
import { filterActions } from "../src/stores/ui.js";
import { forwardState, hostOfAttempt, hostState, mergeSnapshot } from "../src/stores/connections.js";
import { forwardMatches, tunnelsOf, validateTunnel, withTunnels } from "../src/features/session-config/tunnels.js";
import { recordingEntry, recordingFileName } from "../src/stores/recordings.js";

test("defaults lie under the stored settings, object by object", () => {
  const merged = mergeDefaults({ a: { b: 1, c: 2 }, list: [1], d: 4 }, { a: { b: 9 }, list: [], extra: true });
  assert.deepEqual(merged, { a: { b: 9, c: 2 }, list: [], d: 4, extra: true });
  const doc = { x: { y: 1 } };
  const next = setIn(doc, ["x", "z", "w"], 2);
  assert.deepEqual(next, { x: { y: 1, z: { w: 2 } } });
  assert.deepEqual(doc, { x: { y: 1 } });
  assert.equal(getIn(next, ["x", "z", "w"]), 2);
  assert.equal(getIn(next, ["x", "y", "q"]), undefined);
});

test("changes are written whole, in order, and a bad document reads as empty", async () => {
  const writes = [];
  let seen = null;
  setStoreIo({ read: async () => "not json", write: async (text) => void writes.push(JSON.parse(text)) });
  assert.deepEqual(await loadConfig(), {});
  const stop = onWritten((doc) => (seen = doc));
  setSetting(["appearance", "theme"], "sepia");
  updateConfig((doc) => ({ ...doc, hosts: { hosts: [{ id: "h" }] } }));
  assert.equal(settings.value.appearance.theme, "sepia");
  assert.equal(settings.value.terminal.fontSize, 14); // a default
  await flushConfig();
  assert.equal(writes.length, 1); // the two changes went out as one write
  assert.deepEqual(writes[0], { settings: { appearance: { theme: "sepia" } }, hosts: { hosts: [{ id: "h" }] } });
  assert.deepEqual(seen, writes[0]);
  stop();
  setStoreIo({ read: async () => "{}", write: async () => Promise.reject({ code: "error.fallback", detail: "disk full" }) });
  await assert.rejects(flushConfig());
  setStoreIo({ read: async () => JSON.stringify({ settings: { workspace: { restoreTabs: false } } }), write: async () => {} });
  await loadConfig();
  assert.equal(config.value.settings.workspace.restoreTabs, false);
  assert.equal(settings.value.workspace.newTabPosition, "end");
});

test("shortcuts take overrides and report chords used twice", () => {
  const map = effectiveShortcuts({ "terminal.find": "Ctrl+Shift+T", "no.such": "X", "terminal.copy": "" });
  assert.equal(map["terminal.find"], "Ctrl+Shift+T");
  assert.equal(map["terminal.copy"], "");
  assert.ok(!("no.such" in map));
  assert.deepEqual([...shortcutConflicts(map)].sort(), ["terminal.find", "terminal.newLocal"]);
  assert.equal(actionForChord(map, ""), null);
  assert.equal(actionForChord(map, "Ctrl+Shift+D"), "terminal.splitRight");
});

test("the palette finds actions by every word", () => {
  const list = [
    { id: "a", title: "新建本地终端", group: "终端" },
    { id: "b", title: "打开设置", group: "视图" },
    { id: "c", title: "关闭标签页", group: "终端" },
  ];
  assert.deepEqual(filterActions(list, "").map((a) => a.id), ["a", "b", "c"]);
  assert.deepEqual(filterActions(list, "终端").map((a) => a.id), ["a", "c"]);
  assert.deepEqual(filterActions(list, "终端 关闭").map((a) => a.id), ["c"]);
  assert.deepEqual(filterActions(list, "nothing"), []);
});

test("snapshots keep the newest revision; attempts find their host", () => {
  let all = mergeSnapshot({}, { hostId: "h", generation: 1, revision: 5, terminal: { status: "online" } });
  all = mergeSnapshot(all, { hostId: "h", generation: 1, revision: 4, terminal: { status: "connecting" } });
  assert.equal(hostState(all.h), "online");
  all = mergeSnapshot(all, { hostId: "h", generation: 2, revision: 1, terminal: { status: "offline", error: { code: "ssh.host_key_rejected" } } });
  assert.equal(hostState(all.h), "error");
  assert.deepEqual(mergeSnapshot(all, { hostId: "h", removed: true, generation: 3 }), {});
  assert.equal(hostState(undefined), "offline");
  // Every view reads a host by both of its connections: the file workspace's own makes it online too.
  const slot = (status, error = null) => ({ status, sessionId: status === "online" ? "s" : "", error });
  const lost = { code: "error.fallback", detail: "connect: Connection refused" };
  for (const [terminal, file, state] of [
    [slot("offline"), slot("online"), "online"],
    [slot("online"), slot("offline"), "online"],
    [slot("offline"), slot("connecting"), "connecting"],
    [slot("offline"), slot("offline", lost), "error"],
    [slot("offline", lost), slot("connecting"), "connecting"],
    [slot("offline"), undefined, "offline"],
  ])
    assert.equal(hostState({ terminal, file }), state, JSON.stringify({ terminal, file }));
  assert.equal(hostOfAttempt("managed-web-1-0-2-uuid", null, ["web", "web-1", "db"]), "web-1");
  assert.equal(hostOfAttempt("managed-db-0-1-uuid", null, ["web"]), null);
  assert.equal(hostOfAttempt("x", { hostId: "given" }, []), "given");
});

test("tunnel rules: the form's checks, the stored place, the running forward's match", () => {
  assert.deepEqual(validateTunnel({ kind: "local", bindHost: "127.0.0.1", bindPort: 8080, targetHost: "db", targetPort: 5432 }), {});
  assert.deepEqual(validateTunnel({ kind: "dynamic", bindHost: "127.0.0.1", bindPort: 0, targetHost: "", targetPort: "" }), {});
  assert.deepEqual(Object.keys(validateTunnel({ kind: "remote", bindHost: "", bindPort: "x", targetHost: "", targetPort: 0 })).sort(), ["bindHost", "bindPort", "targetHost", "targetPort"]);
  const doc = withTunnels({ settings: { pluginSettings: { other: 1 } } }, [{ id: "r" }]);
  assert.deepEqual(tunnelsOf(doc), [{ id: "r" }]);
  assert.equal(doc.settings.pluginSettings.other, 1);
  assert.deepEqual(tunnelsOf({}), []);
  const rule = { kind: "local", bindHost: "127.0.0.1", bindPort: 0, targetHost: "db", targetPort: 5432 };
  assert.ok(forwardMatches({ kind: "local", bindHost: "127.0.0.1", bindPort: 0, targetHost: "db", targetPort: "5432" }, rule));
  assert.ok(!forwardMatches({ kind: "local", bindHost: "127.0.0.1", bindPort: 0, targetHost: "db", targetPort: "5433" }, rule));
  assert.ok(!forwardMatches({ kind: "local", bindHost: "0.0.0.0", bindPort: 0, targetHost: "db", targetPort: "5432" }, rule));
  assert.ok(!forwardMatches({ kind: "local", bindHost: "127.0.0.1", bindPort: 9, targetHost: "db", targetPort: "5432" }, { ...rule, bindPort: 8 }));
  // A forward whose bind failed is listed inactive with its error: failed, never running.
  const bindFailed = { error: { code: "error.fallback", detail: "bind 127.0.0.1:8080 failed: Address already in use" } };
  for (const [forward, state] of [[undefined, "stopped"], [{ active: true, error: null }, "running"], [{ active: false, error: null }, "stopping"], [{ active: false, ...bindFailed }, "failed"], [{ active: true, ...bindFailed }, "failed"]])
    assert.equal(forwardState(forward), state, JSON.stringify(forward));
});

test("recording file names are safe file names", () => {
  const when = new Date(2026, 0, 2, 3, 4, 5);
  assert.equal(recordingFileName("本地终端", "cast", when), "本地终端-20260102-030405.cast");
  assert.equal(recordingFileName("../../etc/passwd", "plain", when), "..-..-etc-passwd-20260102-030405.txt");
  assert.equal(recordingFileName("a b/c", "timestamped", when), "a-b-c-20260102-030405.log");
  assert.equal(recordingFileName("", "cast", when), "terminal-20260102-030405.cast");
  assert.ok(!recordingFileName("x/y\\z", "cast", when).includes("/"));
});

test("an action group is replaced whole", async () => {
  const { actions, registerActions, replaceActions } = await import("../src/stores/ui.js");
  actions.value = [];
  registerActions([{ id: "a", title: "A" }]);
  replaceActions("host.connect.", [{ id: "host.connect.1", title: "1" }, { id: "host.connect.2", title: "2" }]);
  replaceActions("host.connect.", [{ id: "host.connect.2", title: "2" }]);
  assert.deepEqual(actions.value.map((a) => a.id), ["a", "host.connect.2"]);
  actions.value = [];
});

test("toasts keep the newest three; an error toast keeps the system's text, without its code, for details", async () => {
  const { toast, toastError, toasts } = await import("../src/stores/ui.js");
  toasts.value = [];
  for (let i = 1; i <= 5; i++) toast(`t${i}`, { timeout: 0 });
  assert.deepEqual(toasts.value.map((x) => x.message), ["t3", "t4", "t5"]);
  toastError({ code: "ssh.host_key_rejected", detail: "by the user" }, "连接", 0);
  const last = toasts.value.at(-1);
  assert.equal(last.kind, "error");
  assert.match(last.message, /^连接：/);
  assert.equal(last.detail, "by the user");
  toasts.value = [];
});

test("a stopped recording keeps the size the recorder's summary reports", () => {
  const pane = { title: "本地终端", recordingPath: "/r/a.cast" };
  const summary = { recorderId: "r1", backendId: "b", kind: "pty", path: "/r/a.cast", bytesWritten: 1234, chunksWritten: 3, lastSeq: 9, stopped: true, elapsedMs: 10 };
  assert.deepEqual(recordingEntry(pane, summary, 5), { path: "/r/a.cast", format: "cast", title: "本地终端", at: 5, bytes: 1234 });
  assert.equal(recordingEntry({ title: "x", recordingPath: "/r/b.log" }, null, 5).bytes, null);
  assert.equal(recordingEntry({ title: "x", recordingPath: "/r/b.log" }, null, 5).format, "timestamped");
});
