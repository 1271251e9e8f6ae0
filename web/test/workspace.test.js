import { calls, setHandlers } from "./fake_backend.js";
import { test } from "node:test";
import assert from "node:assert/strict";
import { activePane, followPaneChannels, panes, reconnectPane, tabs } from "../src/stores/workspace.js";
import { config } from "../src/stores/settings.js";

test("a reconnected SSH pane takes a new id in its place and is the one declared to the backend", async () => {
  config.value = { hosts: { hosts: [{ id: "h", name: "box", host: "box", port: 22, username: "u", auth: { type: "agent" } }] } };
  const declared = [];
  setHandlers({
    connection_panes: ({ panes: wanted }) => (declared.push(wanted.map((p) => p.id)), null),
    connection_pane: ({ paneId }) => ({ panes: [{ id: paneId, status: "online", backendId: "chan-2" }] }),
  });
  panes.value = {
    l: { id: "l", kind: "local", backendId: "pty-1", title: "本地终端", status: "online" },
    s: { id: "s", kind: "ssh", hostId: "h", backendId: "chan-1", title: "box", status: "exited", exitCode: -1, cols: 100, rows: 30 },
  };
  tabs.value = [{ id: "t", title: "box", layout: { dir: "row", children: [{ pane: "l" }, { pane: "s" }] } }];
  activePane.value = "s";
  let movedTo = null;
  const next = reconnectPane("s", (id) => {
    movedTo = id;
    assert.ok(panes.value.s, "the move comes before the old pane goes");
  });
  assert.equal(movedTo, next);
  assert.notEqual(next, "s");
  assert.deepEqual(tabs.value[0].layout, { dir: "row", children: [{ pane: "l" }, { pane: next }] });
  assert.equal(activePane.value, next);
  assert.equal(panes.value.s, undefined);
  assert.equal(panes.value[next].status, "connecting");
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(declared[0], [next]);
  assert.equal(panes.value[next].status, "online");
  assert.equal(panes.value[next].backendId, "chan-2");
  assert.deepEqual(calls.find((c) => c.cmd === "connection_pane").args, { paneId: next, hostId: "h" });
  // Local panes are not reconnected this way.
  assert.equal(reconnectPane("l"), null);
});

test("an SSH pane follows the new channel its host publishes for it, unless its shell ended by itself", () => {
  panes.value = {
    a: { id: "a", kind: "ssh", hostId: "h", backendId: "old-a", status: "exited", exitCode: -1 },
    b: { id: "b", kind: "ssh", hostId: "h", backendId: "old-b", status: "exited", exitCode: 0 },
    c: { id: "c", kind: "ssh", hostId: "h", backendId: null, status: "connecting" },
  };
  followPaneChannels({
    h: {
      panes: [
        { id: "a", status: "online", backendId: "new-a" },
        { id: "b", status: "exited", backendId: "old-b", exitCode: 0 },
        { id: "c", status: "online", backendId: "new-c" },
      ],
    },
  });
  assert.deepEqual([panes.value.a.backendId, panes.value.a.status], ["new-a", "online"]);
  assert.deepEqual([panes.value.b.backendId, panes.value.b.status], ["old-b", "exited"]);
  // A pane still being connected is left to its own wait.
  assert.deepEqual([panes.value.c.backendId, panes.value.c.status], [null, "connecting"]);
});
