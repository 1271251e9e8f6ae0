// Paths, listings, selection and permission texts of the file workspace; no
// DOM here, so node's test runner checks them directly. Paths are POSIX paths
// on both sides (the local side is this machine's, the remote side the
// server's).

// `dir` joined with `name`: no second "/" after a folder that ends with one.
export function joinPath(dir, name) {
  if (!dir) return name;
  return dir.endsWith("/") ? `${dir}${name}` : `${dir}/${name}`;
}

// The folder that holds `path` ("/" for "/" itself and for top-level entries).
export function parentPath(path) {
  const p = String(path).replace(/\/+$/, "");
  const at = p.lastIndexOf("/");
  if (at <= 0) return "/";
  return p.slice(0, at);
}

export function baseName(path) {
  const p = String(path).replace(/\/+$/, "");
  return p.slice(p.lastIndexOf("/") + 1) || "/";
}

// The steps of a breadcrumb bar: the root, then each folder down to `path`.
export function breadcrumbs(path) {
  const parts = String(path).split("/").filter(Boolean);
  const out = [{ name: "/", path: "/" }];
  let at = "";
  for (const part of parts) {
    at += `/${part}`;
    out.push({ name: part, path: at });
  }
  return out;
}

// What the user may type as an entry's name: not empty, not "." or "..",
// no "/" and no NUL (a name never names a path).
export function validEntryName(name) {
  const n = String(name ?? "");
  if (n.trim() === "" || n === "." || n === "..") return false;
  return !/[/\0]/.test(n);
}

const collator = typeof Intl !== "undefined" ? new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" }) : null;
const byName = (a, b) => (collator ? collator.compare(a.name, b.name) : a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

// Folders first, then by `key` ("name", "size", "modified"), ties by name;
// `desc` turns the order of the key (not the folders-first rule).
export function sortEntries(entries, key = "name", desc = false) {
  const sign = desc ? -1 : 1;
  const value = (e) => (key === "size" ? e.size ?? 0 : key === "modified" ? e.modified ?? -1 : 0);
  return [...entries].sort((a, b) => {
    const da = a.kind === "dir" ? 0 : 1;
    const db = b.kind === "dir" ? 0 : 1;
    if (da !== db) return da - db;
    if (key !== "name") {
      const d = value(a) - value(b);
      if (d !== 0) return sign * d;
      return byName(a, b);
    }
    return sign * byName(a, b);
  });
}

// The entries a pane shows: hidden names (a leading ".") only when asked,
// and only names containing `filter` (any case).
export function visibleEntries(entries, { showHidden = false, filter = "" } = {}) {
  const needle = String(filter).trim().toLowerCase();
  return entries.filter((e) => (showHidden || !e.name.startsWith(".")) && (!needle || e.name.toLowerCase().includes(needle)));
}

// The selection after a click on row `index` of `items`: a plain click picks
// that row, Ctrl adds or removes it, Shift takes the range from the anchor.
// Answers {selected: Set of paths, anchor: index}.
export function clickSelection(selected, anchor, items, index, { ctrl = false, shift = false } = {}) {
  const item = items[index];
  if (!item) return { selected: new Set(), anchor: null };
  if (shift && anchor !== null && anchor !== undefined && items[anchor]) {
    const [from, to] = anchor <= index ? [anchor, index] : [index, anchor];
    const out = ctrl ? new Set(selected) : new Set();
    for (let i = from; i <= to; i++) out.add(items[i].path);
    return { selected: out, anchor };
  }
  if (ctrl) {
    const out = new Set(selected);
    if (out.has(item.path)) out.delete(item.path);
    else out.add(item.path);
    return { selected: out, anchor: index };
  }
  return { selected: new Set([item.path]), anchor: index };
}

// "rwxr-xr-x" → 0o755; null for anything that is not nine such characters.
export function modeOfPermissions(text) {
  const s = String(text ?? "");
  if (!/^[r-][w-][x-][r-][w-][x-][r-][w-][x-]$/.test(s)) return null;
  let mode = 0;
  for (let i = 0; i < 9; i++) if (s[i] !== "-") mode |= 1 << (8 - i);
  return mode;
}

// 0o755 → "rwxr-xr-x" (the permission bits only).
export function permissionsOfMode(mode) {
  const letters = "rwxrwxrwx";
  let out = "";
  for (let i = 0; i < 9; i++) out += mode & (1 << (8 - i)) ? letters[i] : "-";
  return out;
}

// An octal text the user typed ("755", "0644") as a mode; null when it is
// not three or four octal digits.
export function parseOctalMode(text) {
  const s = String(text ?? "").trim();
  if (!/^0?[0-7]{3}$/.test(s)) return null;
  return parseInt(s, 8);
}

// How a file is opened, from its name: text (with the highlighter's
// language), image, csv, docx, xlsx, or binary.
const TEXT_LANG = {
  js: "javascript", mjs: "javascript", cjs: "javascript", jsx: "javascript", ts: "typescript", tsx: "typescript",
  json: "json", py: "python", rb: "ruby", go: "go", rs: "rust", c: "c", h: "c", cc: "cpp", cpp: "cpp", hpp: "cpp",
  java: "java", kt: "kotlin", cs: "csharp", php: "php", sh: "bash", bash: "bash", zsh: "bash", fish: "bash",
  ps1: "powershell", sql: "sql", html: "xml", htm: "xml", xml: "xml", svg: "xml", css: "css", scss: "scss",
  less: "less", md: "markdown", markdown: "markdown", yaml: "yaml", yml: "yaml", toml: "ini", ini: "ini",
  conf: "ini", cfg: "ini", lua: "lua", pl: "perl", swift: "swift", diff: "diff", patch: "diff", makefile: "makefile",
  dockerfile: "dockerfile", txt: "plaintext", log: "plaintext", env: "bash",
};
const IMAGE = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", bmp: "image/bmp", ico: "image/x-icon", svg: "image/svg+xml" };

export function openKindOf(name) {
  const lower = String(name).toLowerCase();
  const base = lower.slice(lower.lastIndexOf("/") + 1);
  const ext = base.includes(".") ? base.slice(base.lastIndexOf(".") + 1) : base;
  if (ext === "csv" || ext === "tsv") return { kind: "csv", delimiter: ext === "tsv" ? "\t" : "" };
  if (ext === "docx") return { kind: "docx" };
  if (ext === "xlsx") return { kind: "xlsx" };
  if (ext === "svg") return { kind: "image", mime: IMAGE.svg };
  if (IMAGE[ext]) return { kind: "image", mime: IMAGE[ext] };
  if (TEXT_LANG[ext]) return { kind: "text", language: TEXT_LANG[ext] };
  if (!base.includes(".") || base.startsWith(".")) return { kind: "text", language: "" };
  return { kind: "binary" };
}

// Whether bytes read as text: no NUL in the first 8 KiB and valid UTF-8.
export function looksLikeText(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const head = view.subarray(0, 8192);
  if (head.includes(0)) return false;
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(view);
    return true;
  } catch {
    return false;
  }
}

// The name of a remote file's scratch copy: a short hash of the host and the
// path keeps files of one name apart, and the name itself comes last (the
// program that opens it goes by its extension).
export function scratchName(hostId, remotePath) {
  let h = 0x811c9dc5;
  for (const ch of `${hostId}\n${remotePath}`) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  const name = baseName(remotePath).replace(/[\0/]/g, "_");
  return `${h.toString(16).padStart(8, "0")}-${name}`;
}
