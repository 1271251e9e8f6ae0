import { calls, setHandlers } from "./fake_backend.js";
import { test } from "node:test";
import assert from "node:assert/strict";
import { freeFileName, recordingFileName, startRecording } from "../src/stores/recordings.js";
import { panes } from "../src/stores/workspace.js";

test("a free file name counts up before the extension", () => {
  const taken = new Set(["a.cast", "a-2.cast", "plain"]);
  assert.equal(freeFileName("b.cast", (n) => taken.has(n)), "b.cast");
  assert.equal(freeFileName("a.cast", (n) => taken.has(n)), "a-3.cast");
  assert.equal(freeFileName("plain", (n) => taken.has(n)), "plain-2");
});

test("recordings started in the same second never share a file, nor take an existing one", async () => {
  const existing = new Set();
  setHandlers({
    app_data_dir: () => "/data",
    fs_ensure_dir: () => null,
    editor_local_stat: ({ path }) => (existing.has(path) ? { size: 1 } : Promise.reject({ code: "error.fallback", detail: "stat failed" })),
    recorder_start: ({ path }) => `rec-${path}`,
  });
  const pane = (id) => ({ id, kind: "local", backendId: `pty-${id}`, title: "本地终端", status: "online" });
  panes.value = { a: pane("a"), b: pane("b"), c: pane("c") };
  existing.add(`/data/recordings/${recordingFileName("本地终端", "cast")}`);
  const started = await Promise.all(["a", "b", "c"].map((id) => startRecording(id, 80, 24, "cast")));
  const paths = started.map((r) => r.path);
  assert.equal(new Set(paths).size, 3, paths.join(" "));
  for (const p of paths) assert.ok(!existing.has(p), p);
  assert.deepEqual(calls.filter((c) => c.cmd === "recorder_start").map((c) => c.args.path).sort(), [...paths].sort());
});
