// A check of the page's road to the backend, run only when the shell loads
// the page with "?self-test" (the end-to-end test does). Each finding goes
// out as a "self-test://" event that the shell writes to its report file.
import { emit, invoke, listen } from "./bridge.js";
import { describe, localSession } from "./workspace.js";

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (err) {
    return { ok: false, error: typeof err === "string" ? err : describe(err) };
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

// Types into the workspace's local shell as a user would, resizes it, and ends it.
async function checkLocalTerminal() {
  const { term, exited } = await localSession;
  term.resize(97, 31);
  term.input("stty size; exit 7\r");
  const code = await Promise.race([exited, new Promise((_, reject) => setTimeout(() => reject("no exit in 10 s"), 10000))]);
  await new Promise((resolve) => setTimeout(resolve, 100)); // let xterm finish writing
  const lines = [];
  for (let i = 0; i < term.buffer.active.length; i++) lines.push(term.buffer.active.getLine(i)?.translateToString(true) ?? "");
  return { exitCode: code, sawSize: lines.some((l) => l.trim() === "31 97") };
}
