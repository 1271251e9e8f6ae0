// The page's one way to the backend. Invocations go out as "pallex-invoke"
// document events that the shell's bridge script (top frame only) forwards;
// replies and backend events come back as "pallex-reply" and "pallex-event".

let nextId = 1;
const pending = new Map();
const listeners = new Map();

const page = typeof document !== "undefined" ? document : null;

page?.addEventListener("pallex-reply", (e) => {
  const msg = JSON.parse(e.detail);
  const waiter = pending.get(msg.id);
  if (!waiter) return;
  pending.delete(msg.id);
  if (!msg.ok) waiter.reject(msg.value);
  else if (typeof msg.bytes === "string") waiter.resolve(bytesFromBase64(msg.bytes));
  else waiter.resolve(msg.value);
});

page?.addEventListener("pallex-event", (e) => {
  const msg = JSON.parse(e.detail);
  for (const handler of listeners.get(msg.name) ?? []) {
    try {
      handler({ event: msg.name, payload: msg.payload });
    } catch (err) {
      console.error(err);
    }
  }
});

// A binary result (file bytes) arrives in base64; the caller gets an ArrayBuffer.
function bytesFromBase64(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out.buffer;
}

// Invokes a backend command; resolves with its result, rejects with its error
// (an {code, detail} object, the argument reader's message, or the shell's refusal).
export function invoke(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("pallex-invoke", { detail: JSON.stringify({ id, cmd, args }) }));
  });
}

// Calls `handler` for every backend event named `event`; resolves with a
// function that stops listening.
export async function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  const eventId = await invoke("plugin:event|listen", { event });
  return async () => {
    set.delete(handler);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

// Sends an event to the backend and every listener of the page.
export function emit(event, payload = null) {
  return invoke("plugin:event|emit", { event, payload });
}

// Listens to several events at once; resolves with one function that stops them all.
export async function listenAll(handlers) {
  const stops = await Promise.all(Object.entries(handlers).map(([event, handler]) => listen(event, handler)));
  return () => Promise.all(stops.map((stop) => stop().catch(() => {})));
}
