// A check of the page's road to the backend, run only when the shell loads
// the page with "?self-test" (the end-to-end test does). Each finding goes
// out as a "self-test://" event that the shell writes to its report file.
import { emit, invoke, listen } from "../../lib/bridge.js";
import { describeError } from "../../lib/errors.js";
import { openLocalTab, panes } from "../../stores/workspace.js";
import { sessionOf } from "../terminal-workspace/terminalSession.js";


async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (err) {
    return { ok: false, error: typeof err === "string" ? err : [describeError(err).code, describeError(err).detail].filter(Boolean).join(": ") };
  }
}

export async function runSelfTest() {
  const report = (name, value) => emit(`self-test://${name}`, value);
  let evalBlocked = false;
  try {
    new Function("return 1")();
  } catch {
    evalBlocked = true;
  }
  await report("page", {
    protocol: location.protocol,
    themeScriptRan: document.documentElement.getAttribute("data-theme-restored") === "1",
    evalBlocked,
    title: document.title,
    lang: document.documentElement.lang,
    viewport: [window.innerWidth, window.innerHeight],
  });
  await report("window-size", await outcome(invoke("plugin:window|inner_size")));
  await report("own-command", await outcome(invoke("app_data_dir")));
  await report("refused-builtin", await outcome(invoke("plugin:window|set_size", { value: [100, 100] })));
  await report("granted-builtin", await outcome(invoke("plugin:app|name")));
  await report("unbuilt-builtin", await outcome(invoke("plugin:path|join", { paths: ["a", "b"] })));
  // The tray's "new local terminal" shows the window and tells the page; the
  // check answers by closing the window again (it only hides).
  await listen("tray://new-local-terminal", async (e) => {
    await report("tray-event", e.payload);
    await invoke("plugin:window|close");
  });
  await listen("tray://open-ssh-host", (e) => report("tray-host", e.payload));
  await report("tray-hosts-set", await outcome(invoke("tray_set_hosts", { hosts: [{ id: "h1", label: "web" }] })));
  let gotPong;
  const pong = new Promise((resolve) => (gotPong = resolve));
  await listen("self-test://ping", (e) => gotPong(e.payload));
  await report("listening", true);
  await report("pong", await pong);
  await report("local-terminal", await outcome(checkLocalTerminal()));
  // The view never leaves the page: this navigation is dropped.
  location.assign("pallex://elsewhere/index.html");
  await new Promise((resolve) => setTimeout(resolve, 500));
  await report("still-here", location.href);
  await report("visible-before-close", await outcome(invoke("plugin:window|is_visible")));
  await report("close", await outcome(invoke("plugin:window|close")));
}

function until(test, ms, what) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const look = () => {
      const v = test();
      if (v) return resolve(v);
      if (Date.now() - start > ms) return reject(`${what}: not in ${ms} ms`);
      setTimeout(look, 50);
    };
    look();
  });
}

// Types into a new local terminal as a user would, resizes it, and ends it.
async function checkLocalTerminal() {
  const id = openLocalTab();
  await until(() => panes.value[id]?.status === "online" && sessionOf(id)?.backendId, 10000, "local terminal");
  const term = sessionOf(id).term;
  term.resize(97, 31);
  term.input("stty size; exit 7\r");
  await until(() => panes.value[id]?.status === "exited", 10000, "exit");
  await new Promise((resolve) => setTimeout(resolve, 100)); // let xterm finish writing
  const lines = [];
  for (let i = 0; i < term.buffer.active.length; i++) lines.push(term.buffer.active.getLine(i)?.translateToString(true) ?? "");
  return { exitCode: panes.value[id].exitCode, sawSize: lines.some((l) => l.trim() === "31 97") };
}
