// The page's entry: the title bar, the workspace (SSH hosts and terminal tabs)
// and, for the end-to-end tests only, a self-check.
import "./style.css";
import { mountTitleBar } from "./titlebar.js";
import { mountWorkspace } from "./workspace.js";
import { runSelfTest } from "./selftest.js";
import { runSshSelfTest } from "./selftest_ssh.js";

const app = document.getElementById("app");
mountTitleBar(app);
mountWorkspace(app);
document.getElementById("start-screen")?.classList.add("gone");

const selfTest = new URLSearchParams(location.search).get("self-test");
if (selfTest === "ssh") runSshSelfTest().catch((err) => console.error("self-test", err));
else if (selfTest !== null) runSelfTest().catch((err) => console.error("self-test", err));
