// The saved SSH hosts of the settings document, their connection state and
// progress, the host-key prompt, and the SSH terminal tabs.
//
// The backend keeps what the page wants: every wanted pane is declared with
// connection_panes (the whole set each time); connection_pane then waits until
// the host's supervisor has opened the pane's channel. State comes back as
// events: "connections://changed" (a host's published state),
// "connections://progress" (connection steps) and "connections://host-key"
// (a key to decide on, withdrawn with "connections://host-key-closed").
import { invoke, listen } from "./bridge.js";
import { createTerminal, describe, followOutput } from "./terminal_view.js";

const STATUS_TEXT = { online: "已连接", connecting: "正在连接", offline: "未连接" };
const STAGE_TEXT = { connecting: "正在连接", authenticating: "正在验证身份", established: "已建立连接" };
const SUPERSEDED = "ssh.connection_superseded";
// How often a pane's wait is asked again when a later change superseded it.
const PANE_WAIT_TRIES = 20;

function paneIdFor(hostId) {
  return `ssh-${hostId}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

export function mountHosts(parent, tabs) {
  const aside = document.createElement("aside");
  aside.className = "hosts";
  aside.innerHTML = `<h2 class="hosts-title">SSH 主机</h2><ul class="host-list"></ul>`;
  const list = aside.querySelector(".host-list");
  const prompts = document.createElement("div");
  prompts.className = "host-key-prompts";
  parent.append(aside);
  document.body.append(prompts);

  let hosts = [];
  const rows = new Map(); // host id -> {item, status, progress, connect, disconnect}
  const wanted = new Map(); // pane id -> PaneSpec
  const paneTabs = new Map(); // pane id -> tab
  const shown = new Map(); // request key -> prompt element
  const events = new EventTarget();

  // The whole set of wanted panes, with the profiles of the hosts they name.
  const declarePanes = () => {
    const panes = [...wanted.values()];
    const named = new Set(panes.map((p) => p.hostId));
    return invoke("connection_panes", { panes, hosts: hosts.filter((h) => named.has(h.id)) });
  };

  function renderHosts() {
    list.replaceChildren();
    rows.clear();
    if (hosts.length === 0) {
      const empty = document.createElement("li");
      empty.className = "host-empty";
      empty.textContent = "尚未保存任何主机";
      list.append(empty);
      return;
    }
    for (const host of hosts) {
      const item = document.createElement("li");
      item.className = "host";
      item.dataset.hostId = host.id;
      const name = document.createElement("div");
      name.className = "host-name";
      name.textContent = host.name || host.host;
      const address = document.createElement("div");
      address.className = "host-address";
      address.textContent = `${host.username}@${host.host}:${host.port}`;
      const status = document.createElement("div");
      status.className = "host-status";
      status.textContent = STATUS_TEXT.offline;
      const progress = document.createElement("div");
      progress.className = "host-progress";
      const actions = document.createElement("div");
      actions.className = "host-actions";
      const connect = document.createElement("button");
      connect.className = "host-connect";
      connect.textContent = "连接";
      connect.addEventListener("click", () => openPane(host).catch((err) => console.error(err)));
      const disconnect = document.createElement("button");
      disconnect.className = "host-disconnect";
      disconnect.textContent = "断开";
      disconnect.addEventListener("click", () => disconnectHost(host).catch((err) => console.error(err)));
      actions.append(connect, disconnect);
      item.append(name, address, status, progress, actions);
      list.append(item);
      rows.set(host.id, { item, status, progress });
    }
  }

  function showState(snapshot) {
    const row = rows.get(snapshot.hostId);
    if (!row) return;
    const slot = snapshot.terminal ?? {};
    const state = slot.status || "offline";
    row.item.dataset.state = state;
    row.status.textContent = STATUS_TEXT[state] ?? state;
    if (slot.error) row.status.textContent += `：${describe(slot.error)}`;
    if (state !== "connecting") row.progress.textContent = "";
    events.dispatchEvent(new CustomEvent("state", { detail: snapshot }));
  }

  // The host of a connection attempt: named in its progress, or else by its
  // request key ("managed-<host id>-…"; the longest matching id wins).
  function hostOfAttempt(requestKey, progress) {
    if (progress?.hostId) return progress.hostId;
    let best = null;
    for (const h of hosts) {
      if (String(requestKey).startsWith(`managed-${h.id}-`) && (!best || h.id.length > best.length)) best = h.id;
    }
    return best;
  }

  function showProgress({ requestKey, progress }) {
    const row = rows.get(hostOfAttempt(requestKey, progress));
    if (!row || !progress) return;
    const hop = progress.total > 1 ? `（${progress.hop}/${progress.total}）` : "";
    row.progress.textContent = `${STAGE_TEXT[progress.stage] ?? progress.stage} ${progress.host}:${progress.port}${hop}`;
  }

  function showHostKey({ requestKey, request }) {
    if (shown.has(requestKey)) return;
    const box = document.createElement("div");
    box.className = `host-key-prompt ${request.status}`;
    box.dataset.requestKey = requestKey;
    const changed = request.status === "changed";
    const title = document.createElement("h3");
    title.textContent = changed ? "警告：主机密钥已更改" : "未知的主机密钥";
    const text = document.createElement("p");
    text.textContent = changed
      ? `${request.host}:${request.port} 的主机密钥与之前保存的不同。这可能是有人在窃听连接，也可能是服务器更换了密钥。`
      : `首次连接 ${request.host}:${request.port}。请核对服务器的主机密钥指纹后再继续。`;
    const details = document.createElement("dl");
    const add = (label, value) => {
      const dt = document.createElement("dt");
      dt.textContent = label;
      const dd = document.createElement("dd");
      dd.textContent = value;
      details.append(dt, dd);
    };
    add("密钥类型", request.keyType);
    if (changed) add("之前的指纹", request.previousFingerprint ?? "（未知）");
    add(changed ? "新的指纹" : "指纹", request.fingerprint);
    const accept = document.createElement("button");
    accept.className = "host-key-accept";
    accept.textContent = changed ? "仍然信任并连接" : "信任并连接";
    const reject = document.createElement("button");
    reject.className = "host-key-reject";
    reject.textContent = "拒绝";
    const decide = (accepted) => {
      closePrompt(requestKey);
      invoke("ssh_host_key_decide", { progressKey: requestKey, accepted }).catch((err) => console.error(err));
    };
    accept.addEventListener("click", () => decide(true));
    reject.addEventListener("click", () => decide(false));
    const buttons = document.createElement("div");
    buttons.className = "host-key-buttons";
    buttons.append(reject, accept);
    box.append(title, text, details, buttons);
    prompts.append(box);
    shown.set(requestKey, box);
    events.dispatchEvent(new CustomEvent("host-key", { detail: box }));
  }

  function closePrompt(requestKey) {
    shown.get(requestKey)?.remove();
    shown.delete(requestKey);
  }

  // A new SSH tab on `host`: the pane is declared, then its channel awaited.
  async function openPane(host) {
    const id = paneIdFor(host.id);
    const tab = tabs.add(id, host.name || host.host, { closable: true, onClose: () => closePane(id) });
    paneTabs.set(id, tab);
    tab.status.textContent = "正在连接…";
    const { term, refit } = createTerminal(tab.host);
    tab.onShow = refit;
    wanted.set(id, { id, hostId: host.id, cols: term.cols, rows: term.rows });
    try {
      await declarePanes();
      const pane = await paneOnline(id, host.id);
      tab.status.textContent = "";
      const channelId = pane.backendId;
      tab.panel.dataset.channelId = channelId;
      await followOutput(term, "sshch", channelId, () => invoke("ssh_attach_channel", { channelId }), (code) => {
        tab.status.textContent = `会话已结束（代码 ${code}）`;
      });
      term.onData((data) => invoke("ssh_write", { channelId, data }).catch(() => {}));
      term.onResize(({ cols, rows }) => invoke("ssh_resize", { channelId, cols, rows }).catch(() => {}));
      term.focus();
      const opened = { id, hostId: host.id, term, channelId, tab };
      events.dispatchEvent(new CustomEvent("pane", { detail: opened }));
      return opened;
    } catch (err) {
      if (paneTabs.has(id)) tab.status.textContent = `连接失败：${describe(err)}`;
      throw err;
    }
  }

  // The pane's state once its channel runs; asked again while later changes
  // of the host supersede the wait and the pane is still wanted.
  async function paneOnline(paneId, hostId) {
    for (let i = 0; ; i++) {
      try {
        const snapshot = await invoke("connection_pane", { paneId, hostId });
        const pane = snapshot.panes.find((p) => p.id === paneId);
        if (pane?.status === "online" && pane.backendId) return pane;
        throw pane?.error ?? { code: "ssh.connect_failed_or_timeout" };
      } catch (err) {
        if (err?.code !== SUPERSEDED || !wanted.has(paneId) || i >= PANE_WAIT_TRIES) throw err;
      }
    }
  }

  async function closePane(paneId) {
    wanted.delete(paneId);
    paneTabs.delete(paneId);
    tabs.remove(paneId);
    await invoke("connection_close_pane", { paneId }).catch(() => {});
  }

  async function disconnectHost(host) {
    for (const [paneId, pane] of [...wanted]) {
      if (pane.hostId !== host.id) continue;
      wanted.delete(paneId);
      paneTabs.delete(paneId);
      tabs.remove(paneId);
    }
    await declarePanes();
    await invoke("connection_disconnect", { hostId: host.id }).catch((err) => {
      if (err?.code !== SUPERSEDED) throw err;
    });
  }

  const ready = (async () => {
    await listen("connections://changed", (e) => showState(e.payload));
    await listen("connections://progress", (e) => showProgress(e.payload));
    await listen("connections://host-key", (e) => showHostKey(e.payload));
    await listen("connections://host-key-closed", (e) => closePrompt(e.payload));
    let config = {};
    try {
      config = JSON.parse(await invoke("store_read")) ?? {};
    } catch (err) {
      console.error("settings", err);
    }
    const list = config?.hosts?.hosts;
    hosts = Array.isArray(list) ? list.filter((h) => h && typeof h.id === "string") : [];
    renderHosts();
    const reply = await invoke("connections_initialize", { config });
    for (const snapshot of reply.connections) showState(snapshot);
    for (const prompt of reply.hostKeys) showHostKey(prompt);
  })();
  ready.catch((err) => {
    list.replaceChildren();
    const item = document.createElement("li");
    item.className = "host-empty";
    item.textContent = `SSH 主机暂不可用：${describe(err)}`;
    list.append(item);
  });

  return { ready, events, openPane, disconnectHost, hosts: () => hosts };
}
