// The page's own context menu (the web view's is never shown).
import { Menu } from "../../ui/index.jsx";
import { closeContextMenu, contextMenu } from "../../stores/menu.js";

export function ContextMenu() {
  const m = contextMenu.value;
  if (!m) return null;
  return <Menu x={m.x} y={m.y} items={m.items} onClose={closeContextMenu} />;
}
