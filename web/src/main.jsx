// The page's entry: styles, the application shell, and — only when the
// window was started for the shell's self-check — that check.
import { render } from "preact";
import "./ui/theme.css";
import "./ui/ui.css";
import "./app.css";
import { App, startApp } from "./App.jsx";

render(<App />, document.getElementById("app"));
startApp().finally(() => document.getElementById("start-screen")?.classList.add("gone"));

const selfTest = new URLSearchParams(location.search).get("self-test");
if (selfTest !== null)
  import("./features/self-test/selftest.js").then((m) => m.runSelfTest()).catch((err) => console.error("self-test", err));
