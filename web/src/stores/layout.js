// Tabs and split panes as plain data. A tab is {id, title, layout}; a layout
// is a leaf {pane} or a split {dir: "row"|"column", children: [a, b]}. Every
// function returns new values and leaves its arguments alone.

export function leaf(pane) {
  return { pane };
}

export function panesOf(layout) {
  if (!layout) return [];
  if (layout.pane) return [layout.pane];
  return layout.children.flatMap(panesOf);
}

// Splits the leaf of `paneId` in two: the old pane first, `newPane` second.
export function splitLayout(layout, paneId, dir, newPane) {
  if (layout.pane) return layout.pane === paneId ? { dir, children: [layout, leaf(newPane)] } : layout;
  return { ...layout, children: layout.children.map((c) => splitLayout(c, paneId, dir, newPane)) };
}

// The layout with the leaf of `paneId` showing `newPane` instead.
export function replacePane(layout, paneId, newPane) {
  if (layout.pane) return layout.pane === paneId ? leaf(newPane) : layout;
  return { ...layout, children: layout.children.map((c) => replacePane(c, paneId, newPane)) };
}

// The layout without `paneId`; a split left with one child becomes that child;
// null when nothing is left.
export function removeFromLayout(layout, paneId) {
  if (!layout) return null;
  if (layout.pane) return layout.pane === paneId ? null : layout;
  const children = layout.children.map((c) => removeFromLayout(c, paneId)).filter(Boolean);
  if (children.length === 0) return null;
  if (children.length === 1) return children[0];
  return { ...layout, children };
}

export function addTab(tabs, tab, position = "end", activeId = null) {
  if (position === "next" && activeId) {
    const at = tabs.findIndex((t) => t.id === activeId);
    if (at >= 0) return [...tabs.slice(0, at + 1), tab, ...tabs.slice(at + 1)];
  }
  return [...tabs, tab];
}

export function renameTab(tabs, id, title) {
  const name = String(title).trim();
  if (!name) return tabs;
  return tabs.map((t) => (t.id === id ? { ...t, title: name } : t));
}

// Moves tab `id` by `delta` places (clamped to the strip).
export function moveTab(tabs, id, delta) {
  const from = tabs.findIndex((t) => t.id === id);
  if (from < 0) return tabs;
  const to = Math.max(0, Math.min(tabs.length - 1, from + delta));
  if (to === from) return tabs;
  const out = [...tabs];
  const [tab] = out.splice(from, 1);
  out.splice(to, 0, tab);
  return out;
}

// Removes a tab; answers the new list and the tab to show next (the right
// neighbour, else the left one).
export function closeTab(tabs, id, activeId) {
  const at = tabs.findIndex((t) => t.id === id);
  if (at < 0) return { tabs, active: activeId };
  const out = tabs.filter((t) => t.id !== id);
  let active = activeId;
  if (activeId === id) active = out.length ? out[Math.min(at, out.length - 1)].id : null;
  return { tabs: out, active };
}

// The tab `delta` places from `activeId`, wrapping around.
export function cycleTab(tabs, activeId, delta) {
  if (tabs.length === 0) return null;
  const at = Math.max(0, tabs.findIndex((t) => t.id === activeId));
  return tabs[(at + delta + tabs.length) % tabs.length].id;
}

// The stored form of the workspace (what a reload restores): tabs with their
// layouts and the panes' backend references.
export function workspaceDocument(tabs, panes, activeId) {
  const keep = {};
  for (const tab of tabs)
    for (const id of panesOf(tab.layout)) {
      const p = panes[id];
      if (!p) continue;
      keep[id] = { kind: p.kind, backendId: p.backendId ?? null, hostId: p.hostId ?? null, title: p.title ?? "", shell: p.shell ?? null };
    }
  return { version: 1, activeTab: activeId, tabs: tabs.map((t) => ({ id: t.id, title: t.title, layout: t.layout })), panes: keep };
}

// Reads a stored workspace back: tabs whose panes all vanished are dropped;
// panes missing from a layout are cut out of it.
export function restoreWorkspace(doc) {
  if (!doc || doc.version !== 1 || !Array.isArray(doc.tabs)) return { tabs: [], panes: {}, active: null };
  const panes = {};
  for (const [id, p] of Object.entries(doc.panes ?? {}))
    if (p && (p.kind === "local" || p.kind === "ssh" || p.kind === "serial")) panes[id] = { id, ...p };
  const tabs = [];
  for (const t of doc.tabs) {
    let layout = t.layout;
    for (const id of panesOf(layout)) if (!panes[id]) layout = removeFromLayout(layout, id);
    if (layout) tabs.push({ id: t.id, title: t.title, layout });
  }
  const active = tabs.some((t) => t.id === doc.activeTab) ? doc.activeTab : tabs[0]?.id ?? null;
  return { tabs, panes, active };
}
