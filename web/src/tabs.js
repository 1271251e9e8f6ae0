// The tab strip above the terminals: one tab per terminal (the local shell and
// every SSH pane), one shown at a time.
export function createTabs(parent) {
  const strip = document.createElement("nav");
  strip.className = "tabs";
  const stack = document.createElement("div");
  stack.className = "terminal-stack";
  parent.append(strip, stack);
  const tabs = new Map();
  let active = null;

  const select = (id) => {
    for (const [key, tab] of tabs) {
      const on = key === id;
      tab.button.classList.toggle("active", on);
      tab.panel.hidden = !on;
    }
    active = id;
    tabs.get(id)?.onShow?.();
  };

  return {
    // Adds a tab; returns its panel (status line + terminal host) and its controls.
    add(id, title, { closable = false, onClose } = {}) {
      const button = document.createElement("button");
      button.className = "tab";
      button.dataset.tab = id;
      const label = document.createElement("span");
      label.textContent = title;
      button.append(label);
      if (closable) {
        const close = document.createElement("span");
        close.className = "tab-close";
        close.title = "关闭标签页";
        close.textContent = "×";
        close.addEventListener("click", (e) => {
          e.stopPropagation();
          onClose?.();
        });
        button.append(close);
      }
      button.addEventListener("click", () => select(id));
      const panel = document.createElement("section");
      panel.className = "tab-panel";
      panel.dataset.tab = id;
      const status = document.createElement("p");
      status.className = "workspace-status";
      const host = document.createElement("div");
      host.className = "terminal-host";
      panel.append(status, host);
      strip.append(button);
      stack.append(panel);
      const tab = { button, panel, status, host, onShow: null };
      tabs.set(id, tab);
      select(id);
      return tab;
    },
    remove(id) {
      const tab = tabs.get(id);
      if (!tab) return;
      tab.button.remove();
      tab.panel.remove();
      tabs.delete(id);
      if (active === id) {
        const next = tabs.keys().next();
        if (!next.done) select(next.value);
      }
    },
    select,
    has: (id) => tabs.has(id),
  };
}
