// The SSH check of the page, run when the shell loads it with
// "?self-test=ssh" (the SSH window test does): it connects to the first saved
// host as a user would (the host's connect button, then the host-key prompt's
// accept button), types in the SSH tab and looks for the output. Findings go
// out as "self-test://" events; the window stays as it is for a screenshot.
import { emit } from "./bridge.js";
import { sshHosts } from "./workspace.js";

const STEP_LIMIT_MS = 30000;

function within(promise, what) {
  return Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(`${what}: no answer in time`), STEP_LIMIT_MS))]);
}

function screenText(term) {
  const lines = [];
  for (let i = 0; i < term.buffer.active.length; i++) lines.push(term.buffer.active.getLine(i)?.translateToString(true) ?? "");
  return lines;
}

// Resolves with true once a line of the screen satisfies `test`.
function shows(term, test) {
  return new Promise((resolve) => {
    const look = () => (screenText(term).some(test) ? resolve(true) : setTimeout(look, 100));
    look();
  });
}

export async function runSshSelfTest() {
  const report = (name, value) => emit(`self-test://${name}`, value);
  try {
    const hosts = await sshHosts;
    await within(hosts.ready, "connections_initialize");
    const host = hosts.hosts()[0];
    await report("ssh-hosts", hosts.hosts().map((h) => h.id));
    if (!host) throw "no saved host";

    const prompted = new Promise((resolve) => hosts.events.addEventListener("host-key", (e) => resolve(e.detail), { once: true }));
    const opened = new Promise((resolve) => hosts.events.addEventListener("pane", (e) => resolve(e.detail), { once: true }));
    document.querySelector(`.host[data-host-id="${CSS.escape(host.id)}"] .host-connect`).click();

    const box = await within(prompted, "host-key prompt");
    await report("ssh-host-key", {
      status: box.classList.contains("unknown") ? "unknown" : box.classList.contains("changed") ? "changed" : "?",
      title: box.querySelector("h3").textContent,
    });
    box.querySelector(".host-key-accept").click();

    const pane = await within(opened, "SSH pane");
    await report("ssh-pane", { channelId: pane.channelId, tabShown: !pane.tab.panel.hidden });
    const state = document.querySelector(`.host[data-host-id="${CSS.escape(host.id)}"]`).dataset.state;
    // Typing goes in once the shell has prompted: input sent before the remote
    // shell has its terminal may be dropped.
    await within(shows(pane.term, (l) => l.trim() !== ""), "the shell's prompt");
    pane.term.input("echo pallex-$((6*7))\r");
    const seen = await within(shows(pane.term, (l) => l.trim() === "pallex-42"), "echo output");
    await report("ssh-terminal", { ok: true, sawOutput: seen, hostState: state });
  } catch (err) {
    await report("ssh-terminal", { ok: false, error: typeof err === "string" ? err : JSON.stringify(err) });
  }
}
