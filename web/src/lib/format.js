// Formatting of figures and the small parsers the views share; no DOM here,
// so node's test runner checks them directly.

export function formatBytes(n) {
  if (n === null || n === undefined || !Number.isFinite(n)) return "—";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = Math.abs(n);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = unit === 0 ? String(Math.round(value)) : value.toFixed(value < 10 ? 1 : 0);
  return `${n < 0 ? "-" : ""}${text} ${units[unit]}`;
}

export function formatRate(bytesPerSecond) {
  if (bytesPerSecond === null || bytesPerSecond === undefined || !Number.isFinite(bytesPerSecond)) return "—";
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function formatPercent(p) {
  if (p === null || p === undefined || !Number.isFinite(p)) return "—";
  return `${p.toFixed(p < 10 ? 1 : 0)}%`;
}

// "1:02:03", "2:03", "0:05" for seconds.
export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "—";
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${rest}` : `${m}:${rest}`;
}

// "2026-12-19 12:30" in local time from milliseconds.
export function formatTime(ms) {
  if (!Number.isFinite(ms)) return "—";
  const d = new Date(ms);
  const p = (v) => String(v).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// The SVG path of a sparkline through `points` (nulls are gaps) in a w×h box;
// the scale runs from 0 to `max` (or the largest point).
export function sparklinePath(points, w, h, max) {
  const values = (points ?? []).map((v) => (Number.isFinite(v) ? v : null));
  const top = max ?? Math.max(1e-9, ...values.filter((v) => v !== null));
  if (values.length === 0) return "";
  const step = values.length > 1 ? w / (values.length - 1) : 0;
  let path = "";
  let pen = false;
  values.forEach((v, i) => {
    if (v === null) {
      pen = false;
      return;
    }
    const x = (i * step).toFixed(1);
    const y = (h - (Math.min(v, top) / top) * h).toFixed(1);
    path += `${pen ? "L" : "M"}${x},${y}`;
    pen = true;
  });
  return path;
}

// An asciicast v2 file: {header, events: [[time, kind, data]...], duration}.
// A bad header throws; a line that does not read is skipped and counted.
export function parseCast(text) {
  const lines = String(text).split("\n").filter((l) => l.trim() !== "");
  if (lines.length === 0) throw new Error("empty cast");
  const header = JSON.parse(lines[0]);
  if (!header || header.version !== 2) throw new Error("not an asciicast v2 file");
  const events = [];
  let skipped = 0;
  for (const line of lines.slice(1)) {
    try {
      const e = JSON.parse(line);
      if (Array.isArray(e) && typeof e[0] === "number" && typeof e[1] === "string" && typeof e[2] === "string") events.push(e);
      else skipped++;
    } catch {
      skipped++;
    }
  }
  events.sort((a, b) => a[0] - b[0]);
  const duration = events.length ? events[events.length - 1][0] : 0;
  return { header, events, duration, skipped };
}

// The output of a cast up to `time` seconds (what the screen shows then).
export function castOutputUntil(cast, time) {
  let out = "";
  for (const [at, kind, data] of cast.events) {
    if (at > time) break;
    if (kind === "o") out += data;
  }
  return out;
}

// Splits "user@host:port" of quick connect; the port defaults to 22.
export function parseQuickTarget(text) {
  const s = String(text ?? "").trim();
  const m = /^(?:([^@\s]+)@)?(\[[^\]]+\]|[^:\s]+)(?::(\d{1,5}))?$/.exec(s);
  if (!m) return null;
  const port = m[3] ? Number(m[3]) : 22;
  if (port < 1 || port > 65535) return null;
  return { username: m[1] ?? "", host: m[2].replace(/^\[|\]$/g, ""), port };
}

// A key chord as stored ("Ctrl+Shift+T") from a keyboard event.
export function chordOf(e) {
  const parts = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Meta");
  let key = e.key;
  if (key === " ") key = "Space";
  else if (key.length === 1) key = key.toUpperCase();
  if (!["Control", "Alt", "Shift", "Meta"].includes(key)) parts.push(key);
  return parts.join("+");
}

// The rows a virtualised list draws: [first, last) for a view of `height`
// pixels scrolled to `top`, with `overscan` rows either side.
export function visibleRows(top, height, rowHeight, count, overscan = 6) {
  const first = Math.max(0, Math.min(count, Math.floor(Math.max(0, top) / rowHeight) - overscan));
  const last = Math.max(first, Math.min(count, Math.ceil((Math.max(0, top) + height) / rowHeight) + overscan));
  return [first, last];
}
