// Monitor bookmarks: the hosts whose live figures the monitor view shows side
// by side, kept in the settings document under "/monitorBookmarks" (host ids,
// in the order shown).
import { computed } from "@preact/signals";
import { config, updateConfig } from "./settings.js";

export const bookmarks = computed(() => {
  const list = config.value?.monitorBookmarks;
  return Array.isArray(list) ? list.filter((id) => typeof id === "string") : [];
});

export function withBookmark(list, id) {
  return list.includes(id) ? list : [...list, id];
}

export function withoutBookmark(list, id) {
  return list.filter((x) => x !== id);
}

// `id` moved by `delta` places, clamped to the list.
export function movedBookmark(list, id, delta) {
  const from = list.indexOf(id);
  if (from < 0) return list;
  const to = Math.max(0, Math.min(list.length - 1, from + delta));
  const out = [...list];
  out.splice(from, 1);
  out.splice(to, 0, id);
  return out;
}

// Bookmarks of hosts that still exist (a deleted host's id is dropped).
export function liveBookmarks(list, hostList) {
  const ids = new Set(hostList.map((h) => h.id));
  return list.filter((id) => ids.has(id));
}

export function setBookmarks(change) {
  updateConfig((doc) => ({ ...doc, monitorBookmarks: change(Array.isArray(doc.monitorBookmarks) ? doc.monitorBookmarks : []) }));
}
