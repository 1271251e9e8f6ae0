import { test } from "node:test";
import assert from "node:assert/strict";
import { config, loadConfig, setStoreIo } from "../src/stores/settings.js";
import { forgetProxyPassword, moveProxyPasswordsToVault, proxySecretId, withVaultPassword } from "../src/stores/proxies.js";

// A vault in memory; ids in `refuse` fail to store, as a locked keyring does.
function memoryVault(entries = {}, refuse = []) {
  const secrets = new Map(Object.entries(entries));
  return {
    secrets,
    get: async (id) => secrets.get(id) ?? null,
    set: async (id, secret) => {
      if (refuse.includes(id)) throw { code: "error.fallback", detail: "keyring set failed: locked" };
      secrets.set(id, secret);
    },
    remove: async (id) => void secrets.delete(id),
  };
}

// The settings document as the store holds it: every write kept as text.
async function storeWith(doc) {
  const writes = [];
  setStoreIo({ read: async () => JSON.stringify(doc), write: async (text) => void writes.push(text) });
  await loadConfig();
  return writes;
}

test("clear proxy passwords move into the vault and leave the settings file", async () => {
  const writes = await storeWith({
    hosts: { hosts: [{ id: "h" }] },
    settings: {
      globalProxyMode: "profile",
      proxyProfiles: [
        { id: "p1", kind: "socks5", host: "127.0.0.1", port: 1080, username: "u", password: "clear-one" },
        { id: "p2", kind: "http", host: "127.0.0.1", port: 3128, username: "u", password: "stale-copy", passwordId: "kept" },
        { id: "p3", kind: "http", host: "127.0.0.1", port: 3128, username: "u", password: "only-copy", passwordId: "empty-slot" },
        { id: "p4", kind: "http", host: "127.0.0.1", port: 3128, username: null, password: null },
        { id: 5, kind: "http", host: "127.0.0.1", port: 3128, username: "u", password: "numbered" },
      ],
    },
  });
  const vault = memoryVault({ kept: "vault-one" });
  assert.equal(await moveProxyPasswordsToVault(vault), 0);

  assert.equal(writes.length, 1, "written at once, not on the next change");
  for (const secret of ["clear-one", "stale-copy", "only-copy", "numbered"]) assert.ok(!writes[0].includes(secret), secret);
  const profiles = JSON.parse(writes[0]).settings.proxyProfiles;
  assert.deepEqual(profiles.map((p) => [p.id, p.passwordId, "password" in p]), [
    ["p1", proxySecretId("p1"), false],
    ["p2", "kept", false],
    ["p3", "empty-slot", false],
    ["p4", undefined, true], // no secret to move: its null stays
    [5, proxySecretId(5), false],
  ]);
  assert.equal(profiles[0].username, "u");
  assert.deepEqual(Object.fromEntries(vault.secrets), {
    kept: "vault-one", // the vault's own secret wins over the clear copy
    [proxySecretId("p1")]: "clear-one",
    "empty-slot": "only-copy",
    [proxySecretId(5)]: "numbered",
  });
  assert.deepEqual(JSON.parse(writes[0]).hosts, { hosts: [{ id: "h" }] });

  // Nothing left to move: no write at all.
  assert.equal(await moveProxyPasswordsToVault(vault), 0);
  assert.equal(writes.length, 1);
});

test("a password the vault refuses stays usable in the profile until the next load", async () => {
  const writes = await storeWith({
    settings: {
      proxyProfiles: [
        { id: "ok", kind: "http", host: "h", port: 1, username: "u", password: "moves" },
        { id: "locked", kind: "http", host: "h", port: 2, username: "u", password: "stays" },
      ],
    },
  });
  const vault = memoryVault({}, [proxySecretId("locked")]);
  const errors = console.error;
  console.error = () => {};
  try {
    assert.equal(await moveProxyPasswordsToVault(vault), 1);
  } finally {
    console.error = errors;
  }
  const [ok, locked] = JSON.parse(writes.at(-1)).settings.proxyProfiles;
  assert.deepEqual([ok.passwordId, ok.password], [proxySecretId("ok"), undefined]);
  assert.deepEqual([locked.passwordId, locked.password], [undefined, "stays"]);
  assert.ok(!writes.at(-1).includes("moves"));
});

test("a profile changed while the vault was asked is not overwritten", async () => {
  await storeWith({ settings: { proxyProfiles: [{ id: "p", kind: "http", host: "h", port: 1, password: "old" }] } });
  const vault = memoryVault();
  const set = vault.set;
  // The user replaces the profile while the vault call is under way.
  vault.set = async (id, secret) => {
    config.value = { settings: { proxyProfiles: [{ id: "p", kind: "socks5", host: "h2", port: 2, passwordId: "typed" }] } };
    return set(id, secret);
  };
  await moveProxyPasswordsToVault(vault);
  assert.deepEqual(config.value.settings.proxyProfiles, [{ id: "p", kind: "socks5", host: "h2", port: 2, passwordId: "typed" }]);
});

test("a typed proxy password is stored in the vault and only named by the profile", async () => {
  const vault = memoryVault();
  const added = await withVaultPassword({ id: "proxy-1", kind: "http", host: "h", port: 3128, username: "u", password: "x" }, "typed-pw", vault);
  assert.deepEqual(added, { id: "proxy-1", kind: "http", host: "h", port: 3128, username: "u", passwordId: proxySecretId("proxy-1") });
  assert.equal(vault.secrets.get(proxySecretId("proxy-1")), "typed-pw");
  // No password typed: nothing stored, nothing named.
  assert.deepEqual(await withVaultPassword({ id: "proxy-2", host: "h" }, "", vault), { id: "proxy-2", host: "h" });
  assert.equal(vault.secrets.size, 1);
  // A refusing vault fails the save: the page shows it and keeps nothing.
  await assert.rejects(withVaultPassword({ id: "proxy-3" }, "pw", memoryVault({}, [proxySecretId("proxy-3")])));
  await forgetProxyPassword(added, vault);
  assert.equal(vault.secrets.size, 0);
});
