import { test } from "node:test";
import assert from "node:assert/strict";
import { duplicateHost, emptyHostForm, formOfHost, groupHosts, hostOfForm, hostsFromSshConfig, removeHost, validateHostForm } from "../src/stores/hosts.js";

const host = (id, extra = {}) => ({ id, name: id, host: `${id}.example`, port: 22, username: "u", auth: { type: "agent" }, ...extra });

test("a host form is checked field by field", () => {
  const good = { ...emptyHostForm(), host: "h", username: "u", authType: "agent" };
  assert.deepEqual(validateHostForm(good), {});
  const cases = [
    [{ host: " " }, "host", "host.error.address"],
    [{ host: "a b" }, "host", "host.error.address_space"],
    [{ port: 0 }, "port", "host.error.port"],
    [{ port: 65536 }, "port", "host.error.port"],
    [{ port: "22x" }, "port", "host.error.port"],
    [{ username: "" }, "username", "host.error.username"],
    [{ authType: "key", keyPath: "" }, "keyPath", "host.error.key"],
    [{ id: "me", jumpChain: ["me"] }, "jumpChain", "host.error.jump_self"],
    [{ jumpChain: ["gone"] }, "jumpChain", "host.error.jump_missing"],
    [{ jumpChain: ["a", "b", "c", "d", "e"] }, "jumpChain", "host.error.jump_long"],
  ];
  for (const [change, field, key] of cases) assert.equal(validateHostForm({ ...good, ...change }, [])[field], key, JSON.stringify(change));
});

test("the saved record names vault secrets and never holds one", () => {
  const form = { ...emptyHostForm(), name: "", host: " db.example ", port: "2222", username: "ann", authType: "password", secret: "hunter2", group: "prod" };
  const rec = hostOfForm(form, "h1");
  assert.equal(rec.name, "db.example");
  assert.equal(rec.host, "db.example");
  assert.equal(rec.port, 2222);
  assert.deepEqual(rec.auth, { type: "password", passwordId: "host-h1-password" });
  assert.equal(rec.group, "prod");
  assert.ok(!JSON.stringify(rec).includes("hunter2"));
  const key = hostOfForm({ ...form, authType: "key", keyPath: "/k" }, "h2");
  assert.deepEqual(key.auth, { type: "key", keyPath: "/k", passphraseId: "host-h2-passphrase" });
  // The form of a record gives it back.
  assert.deepEqual(hostOfForm(formOfHost(key), "h2"), key);
});

test("a duplicate gets a free name and its own secret ids", () => {
  const a = host("a", { name: "web", auth: { type: "password", passwordId: "host-a-password" } });
  const list = [a, host("b", { name: "web (副本)" })];
  const copy = duplicateHost(list, a, "副本", "c");
  assert.equal(copy.name, "web (副本 2)");
  assert.equal(copy.auth.passwordId, "host-c-password");
  assert.equal(a.auth.passwordId, "host-a-password");
});

test("removing a host takes it out of every jump chain", () => {
  const list = [host("j"), host("t", { jumpChain: ["j", "k"] }), host("k")];
  const out = removeHost(list, "j");
  assert.deepEqual(out.map((h) => h.id), ["t", "k"]);
  assert.deepEqual(out[0].jumpChain, ["k"]);
  assert.deepEqual(list[1].jumpChain, ["j", "k"]);
});

test("hosts group in the stored order and search matches every word", () => {
  const list = [host("a", { group: "prod" }), host("b"), host("c", { group: "dev", name: "db main" }), host("d", { group: "prod", name: "db replica" })];
  const all = groupHosts(list, ["dev", "prod", "empty"], "");
  assert.deepEqual(all.map((g) => [g.group, g.hosts.map((h) => h.id)]), [["dev", ["c"]], ["prod", ["a", "d"]], ["empty", []], ["", ["b"]]]);
  const found = groupHosts(list, ["dev", "prod"], "DB prod");
  assert.deepEqual(found.map((g) => [g.group, g.hosts.map((h) => h.id)]), [["prod", ["d"]]]);
});

test("an SSH config import skips patterns and saved hosts and keeps ProxyJump", () => {
  const entries = [
    { alias: "*", host: "*" },
    { alias: "bastion", host: "b.example", username: "ops" },
    { alias: "app", host: "10.0.0.2", port: 2200, username: "ops", identityFile: "~/.ssh/app", proxyJump: "ops@bastion:22" },
    { alias: "known", host: "k.example", port: 22, username: "me" },
  ];
  const made = hostsFromSshConfig(entries, [{ id: "x", name: "k", host: "k.example", port: 22, username: "me" }]);
  assert.deepEqual(made.map((h) => h.name), ["bastion", "app"]);
  const [bastion, app] = made;
  assert.deepEqual(app.auth, { type: "key", keyPath: "~/.ssh/app" });
  assert.deepEqual(bastion.auth, { type: "agent" });
  assert.equal(app.port, 2200);
  assert.deepEqual(app.jumpChain, [bastion.id]);
});
