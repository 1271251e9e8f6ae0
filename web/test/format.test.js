import { test } from "node:test";
import assert from "node:assert/strict";
import { visibleRows, castOutputUntil, chordOf, formatBytes, formatDuration, formatPercent, parseCast, parseQuickTarget, sparklinePath } from "../src/lib/format.js";

test("figures read as people write them", () => {
  const cases = [
    [formatBytes(0), "0 B"],
    [formatBytes(1023), "1023 B"],
    [formatBytes(1536), "1.5 KiB"],
    [formatBytes(10 * 1024 * 1024), "10 MiB"],
    [formatBytes(-2048), "-2.0 KiB"],
    [formatBytes(null), "—"],
    [formatBytes(NaN), "—"],
    [formatPercent(3.14159), "3.1%"],
    [formatPercent(42.6), "43%"],
    [formatPercent(undefined), "—"],
    [formatDuration(5), "0:05"],
    [formatDuration(125), "2:05"],
    [formatDuration(3723), "1:02:03"],
    [formatDuration(-1), "—"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("a sparkline breaks at missing points and keeps to its box", () => {
  assert.equal(sparklinePath([], 10, 10), "");
  assert.equal(sparklinePath([0, 50, 100], 10, 10, 100), "M0.0,10.0L5.0,5.0L10.0,0.0");
  // A gap lifts the pen; a value above the scale is clamped to the top.
  assert.equal(sparklinePath([10, null, 200], 10, 10, 100), "M0.0,9.0M10.0,0.0");
  // One point sits at the left edge.
  assert.equal(sparklinePath([5], 10, 10), "M0.0,0.0");
});

test("a cast file reads as header, ordered events and its length", () => {
  const text = [
    JSON.stringify({ version: 2, width: 80, height: 24 }),
    JSON.stringify([0.5, "o", "b"]),
    JSON.stringify([0.1, "o", "a"]),
    "not json",
    JSON.stringify([0.7, "i", "typed"]),
    JSON.stringify([1.25, "o", "c"]),
    "",
  ].join("\n");
  const cast = parseCast(text);
  assert.equal(cast.header.width, 80);
  assert.deepEqual(cast.events.map((e) => e[2]), ["a", "b", "typed", "c"]);
  assert.equal(cast.duration, 1.25);
  assert.equal(cast.skipped, 1);
  assert.equal(castOutputUntil(cast, 0.6), "ab");
  assert.equal(castOutputUntil(cast, 10), "abc");
  assert.throws(() => parseCast(JSON.stringify({ version: 1 })), /v2/);
  assert.throws(() => parseCast(""), /empty/);
});

test("quick-connect targets", () => {
  const cases = [
    ["alice@example.com", { username: "alice", host: "example.com", port: 22 }],
    ["bob@10.0.0.5:2222", { username: "bob", host: "10.0.0.5", port: 2222 }],
    ["root@[::1]:2200", { username: "root", host: "::1", port: 2200 }],
    ["  host.only  ", { username: "", host: "host.only", port: 22 }],
    ["a@b:0", null],
    ["a@b:70000", null],
    ["a b@c", null],
    ["", null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseQuickTarget(text), want, text);
});

test("key chords name their modifiers in a fixed order", () => {
  assert.equal(chordOf({ ctrlKey: true, shiftKey: true, key: "t" }), "Ctrl+Shift+T");
  assert.equal(chordOf({ ctrlKey: true, key: "," }), "Ctrl+,");
  assert.equal(chordOf({ altKey: true, key: " " }), "Alt+Space");
  assert.equal(chordOf({ ctrlKey: true, key: "Control" }), "Ctrl");
  assert.equal(chordOf({ ctrlKey: true, key: "PageDown" }), "Ctrl+PageDown");
});

test("a virtualised list of 10,000 rows draws only the rows in view", () => {
  assert.deepEqual(visibleRows(0, 600, 58, 10000), [0, 17]);
  const [first, last] = visibleRows(58 * 5000, 600, 58, 10000);
  assert.deepEqual([first, last], [4994, 5017]);
  assert.ok(last - first < 30);
  // Scrolled past the end (the list shrank), or before the start.
  assert.deepEqual(visibleRows(58 * 20000, 600, 58, 10000), [10000, 10000]);
  assert.deepEqual(visibleRows(-100, 600, 58, 3), [0, 3]);
  assert.deepEqual(visibleRows(0, 600, 58, 0), [0, 0]);
});
