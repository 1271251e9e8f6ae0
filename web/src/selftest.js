// A check of the page's road to the backend, run only when the shell loads
// the page with "?self-test" (the end-to-end test does). Each finding goes
// out as a "self-test://" event that the shell writes to its report file.
import { emit, invoke, listen } from "./bridge.js";
import { describe } from "./workspace.js";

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
  });
  await report("own-command", await outcome(invoke("app_data_dir")));
  await report("refused-builtin", await outcome(invoke("plugin:window|set_size", { value: [100, 100] })));
  await report("granted-builtin", await outcome(invoke("plugin:app|name")));
  await listen("self-test://ping", (e) => report("pong", e.payload));
  await report("listening", true);
}
