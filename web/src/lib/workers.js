// The page's workers (built as files of their own, named in the page's
// "pallex-workers" map): one worker per name, started on first use, asked
// with request ids.
let workerMap = null;
function workerUrl(name) {
  if (!workerMap) {
    try {
      workerMap = JSON.parse(document.querySelector('meta[name="pallex-workers"]')?.content ?? "{}");
    } catch {
      workerMap = {};
    }
  }
  return workerMap[name];
}

const workers = new Map();
let nextId = 1;

function workerOf(name) {
  let w = workers.get(name);
  if (w) return w;
  const url = workerUrl(name);
  if (!url) throw new Error(`worker ${name} is not in this build`);
  const worker = new Worker(url);
  w = { worker, pending: new Map() };
  worker.onmessage = (e) => {
    const waiter = w.pending.get(e.data?.id);
    if (!waiter) return;
    w.pending.delete(e.data.id);
    if (e.data.error !== undefined) waiter.reject(new Error(e.data.error));
    else waiter.resolve(e.data);
  };
  worker.onerror = (e) => {
    for (const waiter of w.pending.values()) waiter.reject(new Error(e.message || `worker ${name} failed`));
    w.pending.clear();
    workers.delete(name);
    worker.terminate();
  };
  workers.set(name, w);
  return w;
}

// Sends `message` (plus its id) to worker `name`; resolves with its answer.
export function askWorker(name, message) {
  return new Promise((resolve, reject) => {
    let w;
    try {
      w = workerOf(name);
    } catch (err) {
      reject(err);
      return;
    }
    const id = nextId++;
    w.pending.set(id, { resolve, reject });
    w.worker.postMessage({ ...message, id });
  });
}
