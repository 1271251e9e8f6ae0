// A stand-in for the shell's bridge: the page's invocations ("pallex-invoke"
// document events) are answered by `handlers[cmd](args)`, and events are sent
// as the shell sends them. Imported before any page module.
const doc = new EventTarget();
globalThis.document = doc;

export const calls = [];
export let handlers = {};
const listening = new Map(); // event name -> listen count

export function setHandlers(next) {
  handlers = next;
  calls.length = 0;
}

function reply(id, ok, value) {
  doc.dispatchEvent(new CustomEvent("pallex-reply", { detail: JSON.stringify({ id, ok, value }) }));
}

doc.addEventListener("pallex-invoke", (e) => {
  const { id, cmd, args } = JSON.parse(e.detail);
  if (cmd === "plugin:event|listen") {
    listening.set(args.event, (listening.get(args.event) ?? 0) + 1);
    queueMicrotask(() => reply(id, true, listening.get(args.event)));
    return;
  }
  if (cmd === "plugin:event|unlisten") {
    listening.set(args.event, (listening.get(args.event) ?? 1) - 1);
    queueMicrotask(() => reply(id, true, null));
    return;
  }
  calls.push({ cmd, args });
  const handler = handlers[cmd];
  Promise.resolve()
    .then(() => (handler ? handler(args) : Promise.reject({ code: "error.fallback", detail: `command \`${cmd}\` is not available yet` })))
    .then((value) => reply(id, true, value ?? null), (err) => reply(id, false, err));
});

export function emitEvent(name, payload) {
  doc.dispatchEvent(new CustomEvent("pallex-event", { detail: JSON.stringify({ name, payload }) }));
}

export const isListening = (name) => (listening.get(name) ?? 0) > 0;
