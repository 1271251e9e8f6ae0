// Where the file workspace hands the transfers it asks for (a drop between
// its panes, "upload"/"download" of a menu, the copy of a file opened for
// editing): the transfer queue installs its starter here. Until it does, each
// item goes to `transfer_start` as it is, so a backend that has the transfer
// commands runs them, and one that has not answers why.
import { invoke, listen } from "../lib/bridge.js";
import { settings } from "./settings.js";

// The options of every transfer the page starts: the target keeps the
// source's modification time unless the file transfer settings turn it off
// (a compare right after a copy then finds the two alike).
export function pageTransferOptions() {
  return { preserveModified: settings.peek().fileTransfer?.preserveModified !== false };
}

// One request: {sessionId, hostId, direction: "upload"|"download", items:
// [{localPath, remotePath, kind: "file"|"dir"}], conflict?: the answer to
// give when a target exists ("overwrite"…; the queue asks otherwise),
// ownCopy?: a copy the page makes for itself (a previewed or edited file's
// scratch copy and its way back), which the queue does not show}. Answers
// the transfer ids.
async function startDirectly(request) {
  const ids = [];
  for (const item of request.items) {
    ids.push(
      await invoke("transfer_start", {
        sessionId: request.sessionId,
        direction: request.direction,
        kind: item.kind ?? null,
        localPath: item.localPath,
        remotePath: item.remotePath,
        presentation: { hostId: request.hostId ?? null, options: pageTransferOptions() },
      }),
    );
  }
  return ids;
}

// Waits for one transfer's end on its "transfer://" events; its counters are
// read once after listening, so an end before that is not missed.
export function waitDirectly(id) {
  return new Promise((resolve, reject) => {
    let stop = null;
    let settled = false;
    const settle = (p) => {
      if (settled || !p?.done) return;
      settled = true;
      stop?.();
      if (p.error) reject({ code: "error.fallback", detail: p.error });
      else resolve(p);
    };
    listen(`transfer://${id}`, (e) => settle(e.payload)).then((s) => {
      stop = s;
      if (settled) s();
      return invoke("transfer_status", { transferId: id }).then(settle, () => {});
    }, reject);
  });
}

let starter = startDirectly;
let waiter = waitDirectly;

// The transfer queue's starter (its own dialogs, conflicts and progress).
export function setTransferStarter(fn) {
  starter = fn ?? startDirectly;
}

// The transfer queue's wait for one transfer's end: (transferId) → a promise
// that resolves when the transfer completed and rejects when it failed.
export function setTransferWaiter(fn) {
  waiter = fn ?? waitDirectly;
}

// Who wants to know that a transfer ended (the file panes list their folder
// again): fn(summary) for each transfer the queue sees finish.
const endListeners = new Set();

export function onTransferEnded(fn) {
  endListeners.add(fn);
  return () => endListeners.delete(fn);
}

export function transferEnded(summary) {
  for (const fn of endListeners) {
    try {
      fn(summary);
    } catch (err) {
      console.error(err);
    }
  }
}

export function startTransfers(request) {
  return starter(request);
}

// Copies one file and waits for the copy (the scratch copy of an opened remote
// file, and its way back).
export async function copyAndWait(request) {
  const [id] = await startTransfers(request);
  await waiter(id);
  return id;
}
