// The page's entry: the title bar, the terminal workspace and, for the
// end-to-end test only, the self-check.
import "./style.css";
import { mountTitleBar } from "./titlebar.js";
import { mountWorkspace } from "./workspace.js";
import { runSelfTest } from "./selftest.js";

const app = document.getElementById("app");
mountTitleBar(app);
mountWorkspace(app);
document.getElementById("start-screen")?.classList.add("gone");

if (new URLSearchParams(location.search).has("self-test")) {
  runSelfTest().catch((err) => console.error("self-test", err));
}
