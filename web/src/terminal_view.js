// One terminal tab's screen: an xterm fed from a backend's output chunks
// ("<domain>://<id>/chunk" events, arrays of {seq, data, timestamp}), each
// chunk written once and in order, with the page acknowledging what it wrote
// so the backend keeps sending.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { invoke, listen } from "./bridge.js";

export function newConsumerId() {
  return `page-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// An xterm inside `host`, fitted to it while it is shown.
export function createTerminal(host) {
  const term = new Terminal({ fontSize: 14, cursorBlink: true, convertEol: false });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  // Fits only when the host's size changed: a size the terminal was given on
  // purpose stays until the host really resizes.
  let fitted = "";
  const refit = () => {
    if (host.offsetParent === null) return;
    const size = `${host.clientWidth}x${host.clientHeight}`;
    if (size === fitted) return;
    fitted = size;
    fit.fit();
  };
  refit();
  new ResizeObserver(refit).observe(host);
  return { term, refit };
}

// Shows a backend's output in `term`. `domain` is "pty" or "sshch"; `attach`
// returns the backend's AttachSnapshot. Resolves once the output flows, with
// a promise of the exit code.
export async function followOutput(term, domain, backendId, attach, onExit) {
  const consumerId = newConsumerId();
  let lastSeq = 0;
  const show = (chunks) => {
    let top = lastSeq;
    for (const chunk of chunks ?? []) {
      if (chunk.seq <= top) continue;
      term.write(chunk.data);
      top = chunk.seq;
    }
    if (top === lastSeq) return;
    lastSeq = top;
    invoke("terminal_output_ack", { backendId, consumerId, seq: top }).catch(() => {});
  };
  let ended = false;
  const exited = (code) => {
    if (ended) return;
    ended = true;
    onExit(code);
  };
  await listen(`${domain}://${backendId}/chunk`, (e) => show(e.payload));
  await listen(`${domain}://${backendId}/exit`, (e) => exited(e.payload));
  await invoke("terminal_output_subscribe", { backendId, consumerId });
  const snapshot = await attach();
  show(snapshot.chunks);
  if (!snapshot.running) exited(snapshot.exitCode);
}

export function describe(err) {
  if (err && typeof err === "object" && "code" in err) return err.detail ? `${err.code}: ${err.detail}` : err.code;
  return String(err);
}
