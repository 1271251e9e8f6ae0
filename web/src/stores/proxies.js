// Proxy profiles ("/settings/proxyProfiles"). Their passwords live in the
// vault: a profile names its secret by "passwordId" and the backend reads it
// when it builds a connection, so the settings file never holds one. A profile
// saved with a clear "password" (by an older page, or written by hand) has it
// moved into the vault when the page loads.
import { invoke } from "../lib/bridge.js";
import { newId } from "./hosts.js";
import { config, flushConfig, setIn, updateConfig } from "./settings.js";

export const proxySecretId = (profileId) => `proxy-secret-${profileId}`;

// The vault as the page reaches it; the tests give their own.
export const pageVault = {
  get: (id) => invoke("vault_get", { id }),
  set: (id, secret) => invoke("vault_set", { id, secret }),
  remove: (id) => invoke("vault_delete", { id }),
};

function secretIdOf(profile) {
  if (typeof profile.passwordId === "string") return profile.passwordId;
  const id = profile.id;
  return typeof id === "string" || typeof id === "number" ? proxySecretId(id) : newId("proxy-secret");
}

function withoutPassword(profile) {
  const { password: _dropped, ...rest } = profile;
  return rest;
}

// `profile` as it is saved after the user typed `password` for it: a non-empty
// password goes into the vault first and the profile names it; an empty one
// leaves whatever the profile named before. Rejects when the vault refuses.
export async function withVaultPassword(profile, password, vault = pageVault) {
  const rest = withoutPassword(profile);
  if (typeof password !== "string" || password === "") return rest;
  const passwordId = secretIdOf(rest);
  await vault.set(passwordId, password);
  return { ...rest, passwordId };
}

// Forgets the vault secret of a profile that is being deleted.
export function forgetProxyPassword(profile, vault = pageVault) {
  if (typeof profile?.passwordId !== "string") return Promise.resolve();
  return Promise.resolve(vault.remove(profile.passwordId)).catch(() => {});
}

// Moves every clear "password" of the stored profiles into the vault and writes
// the document at once with those profiles rewritten without it. A profile that
// already names a vault secret keeps that one (the backend uses it over the
// clear copy); the clear copy is stored only when the vault has nothing there.
// A profile whose move fails stays as it was (its clear password still works)
// and is tried again at the next load. Resolves with the number of profiles
// that failed; rejects only when the document could not be written.
export async function moveProxyPasswordsToVault(vault = pageVault) {
  const profiles = config.value?.settings?.proxyProfiles;
  if (!Array.isArray(profiles)) return 0;
  const moved = [];
  let failed = 0;
  for (const p of profiles) {
    if (!p || typeof p !== "object" || typeof p.password !== "string") continue;
    const passwordId = secretIdOf(p);
    try {
      const named = typeof p.passwordId === "string";
      if (!named || (await vault.get(passwordId)) == null) await vault.set(passwordId, p.password);
      moved.push({ id: p.id, password: p.password, passwordId });
    } catch (err) {
      console.error("proxy profile", p.id, "keeps its password in the settings: the vault refused it", err);
      failed++;
    }
  }
  if (moved.length === 0) return failed;
  // The document may have changed while the vault was asked: only profiles
  // that still hold the password that was moved are rewritten.
  const done = (x) => moved.find((m) => m.id === x?.id && m.password === x?.password);
  updateConfig((doc) => {
    const now = doc?.settings?.proxyProfiles;
    if (!Array.isArray(now)) return doc;
    return setIn(doc, ["settings", "proxyProfiles"], now.map((x) => {
      const m = done(x);
      return m ? { ...withoutPassword(x), passwordId: m.passwordId } : x;
    }));
  });
  await flushConfig();
  return failed;
}
