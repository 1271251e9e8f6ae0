// The page-drawn title bar of the frameless window: drag, double click to
// maximize or restore, and the three buttons.
import { invoke } from "./bridge.js";

const win = (cmd) => invoke(`plugin:window|${cmd}`).catch((err) => console.error(cmd, err));

export function mountTitleBar(parent) {
  const bar = document.createElement("header");
  bar.className = "titlebar";
  bar.innerHTML = `
    <div class="titlebar-drag" data-drag-region><span class="titlebar-title">Pallex</span></div>
    <button class="titlebar-button" data-action="minimize" title="最小化">&#x2013;</button>
    <button class="titlebar-button" data-action="toggle_maximize" title="最大化">&#x25a1;</button>
    <button class="titlebar-button close" data-action="close" title="关闭">&#x2715;</button>`;
  const drag = bar.querySelector("[data-drag-region]");
  drag.addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.detail === 1) win("start_dragging");
  });
  drag.addEventListener("dblclick", () => win("internal_toggle_maximize"));
  for (const button of bar.querySelectorAll("[data-action]")) {
    button.addEventListener("click", () => win(button.dataset.action));
  }
  parent.append(bar);
  return bar;
}
