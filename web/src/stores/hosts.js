// The saved SSH hosts and their groups, kept in the settings document under
// "/hosts/hosts" and "/hosts/groups". The functions here are pure: they take
// and return lists, so the views and the tests share them.
import { computed, signal } from "@preact/signals";
import { config, updateConfig } from "./settings.js";

export const hosts = computed(() => {
  const list = config.value?.hosts?.hosts;
  return Array.isArray(list) ? list.filter((h) => h && typeof h.id === "string") : [];
});
// Quick-connect hosts of this run: never saved, ids beginning "quick-".
export const quickHosts = signal([]);
export const allHosts = computed(() => [...hosts.value, ...quickHosts.value]);

export const groups = computed(() => {
  const list = config.value?.hosts?.groups;
  return Array.isArray(list) ? list.filter((g) => typeof g === "string") : [];
});

export function newId(prefix = "host") {
  const rand = Math.random().toString(36).slice(2, 8);
  return `${prefix}-${Date.now().toString(36)}-${rand}`;
}

export const passwordSecretId = (hostId) => `host-${hostId}-password`;
export const passphraseSecretId = (hostId) => `host-${hostId}-passphrase`;

export function emptyHostForm() {
  return {
    id: "",
    name: "",
    host: "",
    port: 22,
    username: "",
    group: "",
    authType: "key",
    keyPath: "",
    secret: "",
    jumpChain: [],
    agentForwarding: false,
    connectAtStart: false,
    proxyMode: "global",
    proxyProfileId: "",
    preConnectScript: "",
    postConnectScript: "",
  };
}

export function formOfHost(host, proxyRules = {}) {
  const rule = proxyRules[host.id] ?? {};
  return {
    ...emptyHostForm(),
    id: host.id,
    name: host.name ?? "",
    host: host.host ?? "",
    port: host.port ?? 22,
    username: host.username ?? "",
    group: host.group ?? "",
    authType: host.auth?.type ?? "key",
    keyPath: host.auth?.keyPath ?? "",
    jumpChain: Array.isArray(host.jumpChain) ? [...host.jumpChain] : [],
    agentForwarding: !!host.agentForwarding,
    connectAtStart: !!host.connectAtStart,
    proxyMode: rule.mode ?? "global",
    proxyProfileId: rule.profileId ?? "",
    preConnectScript: host.preConnectScript ?? "",
    postConnectScript: host.postConnectScript ?? "",
  };
}

// The form's problems, field by field (i18n keys); empty when it can be saved.
export function validateHostForm(form, allHosts = []) {
  const errors = {};
  if (!String(form.host).trim()) errors.host = "host.error.address";
  else if (/\s/.test(String(form.host).trim())) errors.host = "host.error.address_space";
  const port = Number(form.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) errors.port = "host.error.port";
  if (!String(form.username).trim()) errors.username = "host.error.username";
  if (form.authType === "key" && !String(form.keyPath).trim()) errors.keyPath = "host.error.key";
  if (form.jumpChain.includes(form.id) && form.id) errors.jumpChain = "host.error.jump_self";
  else if (form.jumpChain.length > 4) errors.jumpChain = "host.error.jump_long";
  else if (form.jumpChain.some((id) => !allHosts.some((h) => h.id === id))) errors.jumpChain = "host.error.jump_missing";
  return errors;
}

// The saved record of a form (its secret goes to the vault, never in here).
export function hostOfForm(form, id) {
  const auth = { type: form.authType };
  if (form.authType === "password") auth.passwordId = passwordSecretId(id);
  if (form.authType === "key") {
    auth.keyPath = String(form.keyPath).trim();
    auth.passphraseId = passphraseSecretId(id);
  }
  const host = {
    id,
    name: String(form.name).trim() || String(form.host).trim(),
    host: String(form.host).trim(),
    port: Number(form.port),
    username: String(form.username).trim(),
    auth,
    agentForwarding: !!form.agentForwarding,
    jumpChain: [...form.jumpChain],
    preConnectScript: form.preConnectScript ?? "",
    postConnectScript: form.postConnectScript ?? "",
  };
  if (form.group) host.group = form.group;
  if (form.connectAtStart) host.connectAtStart = true;
  return host;
}

// Inserts or replaces `host` in `list` by id.
export function upsertHost(list, host) {
  const at = list.findIndex((h) => h.id === host.id);
  if (at < 0) return [...list, host];
  const out = [...list];
  out[at] = host;
  return out;
}

// Removes a host and every jump chain's reference to it.
export function removeHost(list, id) {
  return list
    .filter((h) => h.id !== id)
    .map((h) => (Array.isArray(h.jumpChain) && h.jumpChain.includes(id) ? { ...h, jumpChain: h.jumpChain.filter((j) => j !== id) } : h));
}

// A copy of `host` under a new id, named "<name> (副本)" or "(副本 2)"… until the name is free.
export function duplicateHost(list, host, copyWord, id = newId()) {
  const names = new Set(list.map((h) => h.name));
  let name = `${host.name} (${copyWord})`;
  for (let n = 2; names.has(name); n++) name = `${host.name} (${copyWord} ${n})`;
  const copy = structuredClone(host);
  copy.id = id;
  copy.name = name;
  if (copy.auth?.passwordId) copy.auth.passwordId = passwordSecretId(id);
  if (copy.auth?.passphraseId) copy.auth.passphraseId = passphraseSecretId(id);
  return copy;
}

// Hosts matching `query` (name, address, user, group; case-insensitive, every
// word must match), grouped in the order of `groupNames`, then ungrouped ones.
export function groupHosts(list, groupNames, query) {
  const words = String(query ?? "").toLowerCase().split(/\s+/).filter(Boolean);
  const match = (h) => {
    const hay = `${h.name ?? ""} ${h.host ?? ""} ${h.username ?? ""} ${h.group ?? ""}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  };
  const shown = list.filter(match);
  const order = [...groupNames];
  for (const h of shown) if (h.group && !order.includes(h.group)) order.push(h.group);
  const out = order.map((g) => ({ group: g, hosts: shown.filter((h) => h.group === g) })).filter((g) => g.hosts.length || !words.length);
  const loose = shown.filter((h) => !h.group);
  if (loose.length) out.push({ group: "", hosts: loose });
  return out;
}

// Hosts to import from ~/.ssh/config entries: skips aliases already saved
// (same address, port and user); ProxyJump names become jump chains where
// the jump host is among the imported or saved ones.
export function hostsFromSshConfig(entries, existing) {
  const key = (h) => `${h.username}@${h.host}:${h.port}`;
  const have = new Set(existing.map(key));
  const made = [];
  const byAlias = new Map();
  for (const e of entries) {
    if (!e || typeof e.alias !== "string" || /[*?]/.test(e.alias)) continue;
    const host = {
      id: newId("import"),
      name: e.alias,
      host: e.host || e.alias,
      port: e.port ?? 22,
      username: e.username ?? "",
      auth: e.identityFile ? { type: "key", keyPath: e.identityFile } : { type: "agent" },
      jumpChain: [],
    };
    byAlias.set(e.alias, { host, jump: e.proxyJump });
    if (!have.has(key(host))) made.push(host);
  }
  for (const { host, jump } of byAlias.values()) {
    if (!jump) continue;
    const ids = [];
    for (const name of String(jump).split(",")) {
      const alias = name.trim().replace(/^.*@/, "").replace(/:\d+$/, "");
      const found = byAlias.get(alias)?.host ?? existing.find((h) => h.name === alias);
      if (found) ids.push(found.id);
    }
    host.jumpChain = ids;
  }
  return made;
}

// ---- changes of the stored document ----

export function saveHost(host, proxyRule) {
  updateConfig((doc) => {
    const list = upsertHost(Array.isArray(doc.hosts?.hosts) ? doc.hosts.hosts : [], host);
    const settings = { ...(doc.settings ?? {}) };
    const rules = { ...(settings.hostProxyRules ?? {}) };
    if (proxyRule && proxyRule.mode !== "global") rules[host.id] = proxyRule;
    else delete rules[host.id];
    settings.hostProxyRules = rules;
    return { ...doc, hosts: { ...(doc.hosts ?? {}), hosts: list }, settings };
  });
}

export function addHosts(newHosts) {
  updateConfig((doc) => {
    const list = Array.isArray(doc.hosts?.hosts) ? doc.hosts.hosts : [];
    return { ...doc, hosts: { ...(doc.hosts ?? {}), hosts: [...list, ...newHosts] } };
  });
}

export function deleteHost(id) {
  updateConfig((doc) => {
    const list = removeHost(Array.isArray(doc.hosts?.hosts) ? doc.hosts.hosts : [], id);
    const settings = { ...(doc.settings ?? {}) };
    if (settings.hostProxyRules) {
      settings.hostProxyRules = { ...settings.hostProxyRules };
      delete settings.hostProxyRules[id];
    }
    return { ...doc, hosts: { ...(doc.hosts ?? {}), hosts: list }, settings };
  });
}

export function setGroups(names) {
  updateConfig((doc) => ({ ...doc, hosts: { ...(doc.hosts ?? {}), groups: [...new Set(names)] } }));
}
