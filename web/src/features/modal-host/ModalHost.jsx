// The modal host: the stack of open modals (the topmost takes the keys) and
// the host-key prompts the backend is waiting on.
import { useEffect } from "preact/hooks";
import { modals } from "../../stores/ui.js";
import { hostKeyPrompts } from "../../stores/connections.js";
import { HostKeyPrompt } from "./HostKeyPrompt.jsx";
import "./ModalHost.css";

export function ModalHost() {
  const list = modals.value;
  const top = list[list.length - 1];
  useEffect(() => {
    if (!top) return;
    const key = (e) => {
      if (e.key === "Escape" && top.dismissable) {
        e.stopPropagation();
        top.close(undefined);
      }
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [top]);
  const prompt = hostKeyPrompts.value[0];
  return (
    <div class="modal-layer">
      {list.map((m) => (
        <div class="modal-backdrop" key={m.id} onMouseDown={(e) => e.target === e.currentTarget && m.dismissable && m.close(undefined)}>
          {m.render(m.close)}
        </div>
      ))}
      {prompt && (
        <div class="modal-backdrop modal-backdrop-urgent">
          <HostKeyPrompt prompt={prompt} more={hostKeyPrompts.value.length - 1} />
        </div>
      )}
    </div>
  );
}
