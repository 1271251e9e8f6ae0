import { test } from "node:test";
import assert from "node:assert/strict";
import { addTab, closeTab, cycleTab, leaf, moveTab, panesOf, removeFromLayout, renameTab, replacePane, restoreWorkspace, splitLayout, workspaceDocument } from "../src/stores/layout.js";

test("splits nest and collapse again as panes close", () => {
  let l = leaf("a");
  l = splitLayout(l, "a", "row", "b");
  l = splitLayout(l, "b", "column", "c");
  assert.deepEqual(panesOf(l), ["a", "b", "c"]);
  assert.deepEqual(l, { dir: "row", children: [{ pane: "a" }, { dir: "column", children: [{ pane: "b" }, { pane: "c" }] }] });
  assert.deepEqual(splitLayout(l, "zz", "row", "d"), l); // an unknown pane changes nothing
  const without = removeFromLayout(l, "b");
  assert.deepEqual(without, { dir: "row", children: [{ pane: "a" }, { pane: "c" }] });
  assert.deepEqual(removeFromLayout(removeFromLayout(without, "a"), "c"), null);
  assert.deepEqual(panesOf(replacePane(l, "b", "b2")), ["a", "b2", "c"]);
});

test("tabs open, rename, move and close with a sensible next tab", () => {
  const tab = (id) => ({ id, title: id, layout: leaf(id) });
  let tabs = [tab("a"), tab("b")];
  tabs = addTab(tabs, tab("c"), "next", "a");
  assert.deepEqual(tabs.map((x) => x.id), ["a", "c", "b"]);
  tabs = addTab(tabs, tab("d"));
  assert.deepEqual(tabs.map((x) => x.id), ["a", "c", "b", "d"]);
  assert.equal(renameTab(tabs, "a", "  ")[0].title, "a");
  assert.equal(renameTab(tabs, "a", " 数据库 ")[0].title, "数据库");
  assert.deepEqual(moveTab(tabs, "a", -1).map((x) => x.id), ["a", "c", "b", "d"]);
  assert.deepEqual(moveTab(tabs, "a", 10).map((x) => x.id), ["c", "b", "d", "a"]);
  assert.deepEqual(moveTab(tabs, "b", -1).map((x) => x.id), ["a", "b", "c", "d"]);
  let next = closeTab(tabs, "b", "b");
  assert.equal(next.active, "d");
  next = closeTab(next.tabs, "d", "d");
  assert.equal(next.active, "c");
  assert.equal(closeTab(next.tabs, "a", "c").active, "c");
  assert.equal(closeTab([tab("x")], "x", "x").active, null);
  assert.equal(cycleTab(tabs, "d", 1), "a");
  assert.equal(cycleTab(tabs, "a", -1), "d");
  assert.equal(cycleTab([], null, 1), null);
});

test("the stored workspace comes back, without what cannot", () => {
  const tabs = [
    { id: "t1", title: "本地", layout: { dir: "row", children: [{ pane: "p1" }, { pane: "p2" }] } },
    { id: "t2", title: "ssh", layout: { pane: "p3" } },
  ];
  const panes = {
    p1: { id: "p1", kind: "local", backendId: "pty-1", title: "本地", status: "online", error: { code: "x" } },
    p2: { id: "p2", kind: "local", backendId: "pty-2", title: "本地" },
    p3: { id: "p3", kind: "ssh", hostId: "h", backendId: "ch-1", title: "ssh" },
  };
  const doc = JSON.parse(JSON.stringify(workspaceDocument(tabs, panes, "t2")));
  assert.equal(doc.panes.p1.status, undefined);
  const back = restoreWorkspace(doc);
  assert.equal(back.active, "t2");
  assert.deepEqual(back.tabs, tabs);
  assert.equal(back.panes.p3.hostId, "h");
  // A pane of an unknown kind drops out of its layout; an emptied tab goes.
  doc.panes.p2.kind = "weird";
  doc.panes.p3.kind = "weird";
  doc.activeTab = "t2";
  const cut = restoreWorkspace(doc);
  assert.deepEqual(cut.tabs, [{ id: "t1", title: "本地", layout: { pane: "p1" } }]);
  assert.equal(cut.active, "t1");
  for (const bad of [null, {}, { version: 2, tabs: [] }, { version: 1, tabs: "x" }]) assert.deepEqual(restoreWorkspace(bad), { tabs: [], panes: {}, active: null });
});
