import { test } from "node:test";
import assert from "node:assert/strict";
import {
  baseName, breadcrumbs, clickSelection, joinPath, looksLikeText, modeOfPermissions, openKindOf, parentPath, parseOctalMode,
  permissionsOfMode, scratchName, sortEntries, validEntryName, visibleEntries,
} from "../src/lib/files.js";

test("paths join, split and step up as POSIX paths", () => {
  assert.equal(joinPath("/", "etc"), "/etc");
  assert.equal(joinPath("/home/u", "a.txt"), "/home/u/a.txt");
  assert.equal(joinPath("/home/u/", "a.txt"), "/home/u/a.txt");
  assert.equal(joinPath("", "a"), "a");
  for (const [path, parent, base] of [["/a/b/c", "/a/b", "c"], ["/a", "/", "a"], ["/", "/", "/"], ["/a/b/", "/a", "b"]]) {
    assert.equal(parentPath(path), parent, path);
    assert.equal(baseName(path), base, path);
  }
  assert.deepEqual(breadcrumbs("/home/u/x"), [
    { name: "/", path: "/" },
    { name: "home", path: "/home" },
    { name: "u", path: "/home/u" },
    { name: "x", path: "/home/u/x" },
  ]);
  assert.deepEqual(breadcrumbs("/"), [{ name: "/", path: "/" }]);
});

test("a typed name never names a path", () => {
  for (const bad of ["", "  ", ".", "..", "a/b", "/x", "a\0b"]) assert.equal(validEntryName(bad), false, JSON.stringify(bad));
  for (const good of ["...", ".hidden", "新文件夹", "a b.txt", "a\\b"]) assert.equal(validEntryName(good), true, good);
});

const entries = [
  { name: "b.txt", path: "/b.txt", kind: "file", size: 30, modified: 100 },
  { name: "a10.txt", path: "/a10.txt", kind: "file", size: 10, modified: 300 },
  { name: "a9.txt", path: "/a9.txt", kind: "file", size: 20, modified: 200 },
  { name: "zdir", path: "/zdir", kind: "dir", size: 4096, modified: 50 },
  { name: ".git", path: "/.git", kind: "dir", size: 4096, modified: 60 },
  { name: "link", path: "/link", kind: "symlink", size: 5 },
];
const names = (list) => list.map((e) => e.name);

test("folders come first, then the chosen order; numbers in names sort as numbers", () => {
  assert.deepEqual(names(sortEntries(entries)), [".git", "zdir", "a9.txt", "a10.txt", "b.txt", "link"]);
  assert.deepEqual(names(sortEntries(entries, "name", true)), ["zdir", ".git", "link", "b.txt", "a10.txt", "a9.txt"]);
  assert.deepEqual(names(sortEntries(entries, "size", true)), [".git", "zdir", "b.txt", "a9.txt", "a10.txt", "link"]);
  // An entry without a time sorts before every dated one.
  assert.deepEqual(names(sortEntries(entries, "modified")), ["zdir", ".git", "link", "b.txt", "a9.txt", "a10.txt"]);
  assert.equal(entries[0].name, "b.txt"); // the input stays as it was
});

test("hidden names and the filter decide what a pane shows", () => {
  assert.ok(!names(visibleEntries(entries)).includes(".git"));
  assert.ok(names(visibleEntries(entries, { showHidden: true })).includes(".git"));
  assert.deepEqual(names(visibleEntries(entries, { filter: " A1 " })), ["a10.txt"]);
});

test("clicks select one row, Ctrl toggles rows, Shift takes a range", () => {
  const items = ["a", "b", "c", "d", "e"].map((n) => ({ path: `/${n}` }));
  let s = clickSelection(new Set(), null, items, 1);
  assert.deepEqual([...s.selected], ["/b"]);
  s = clickSelection(s.selected, s.anchor, items, 3, { shift: true });
  assert.deepEqual([...s.selected], ["/b", "/c", "/d"]);
  assert.equal(s.anchor, 1); // the range keeps its anchor
  s = clickSelection(s.selected, s.anchor, items, 0, { shift: true });
  assert.deepEqual([...s.selected], ["/a", "/b"]);
  s = clickSelection(s.selected, s.anchor, items, 4, { ctrl: true });
  assert.deepEqual([...s.selected].sort(), ["/a", "/b", "/e"]);
  s = clickSelection(s.selected, s.anchor, items, 0, { ctrl: true });
  assert.deepEqual([...s.selected].sort(), ["/b", "/e"]);
  s = clickSelection(s.selected, s.anchor, items, 2, { ctrl: true, shift: true });
  assert.deepEqual([...s.selected].sort(), ["/a", "/b", "/c", "/e"]); // Ctrl+click moved the anchor
  assert.equal(clickSelection(new Set(["/a"]), 0, items, 9).selected.size, 0);
});

test("permission strings and octal texts turn into modes and back", () => {
  for (const [text, mode] of [["rwxr-xr-x", 0o755], ["rw-r--r--", 0o644], ["---------", 0], ["rwxrwxrwx", 0o777], ["rw-------", 0o600]]) {
    assert.equal(modeOfPermissions(text), mode, text);
    assert.equal(permissionsOfMode(mode), text);
  }
  assert.equal(permissionsOfMode(0o104755), "rwxr-xr-x"); // type and set-id bits are not shown
  for (const bad of [undefined, "", "rwxr-xr-", "rwxr-xr-xx", "abcdefghi"]) assert.equal(modeOfPermissions(bad), null, String(bad));
  assert.equal(parseOctalMode("644"), 0o644);
  assert.equal(parseOctalMode(" 0755 "), 0o755);
  for (const bad of ["", "8", "64", "7777", "0o644", "-644", "64a"]) assert.equal(parseOctalMode(bad), null, bad);
});

test("a file opens by the kind its name tells", () => {
  assert.deepEqual(openKindOf("main.PY"), { kind: "text", language: "python" });
  assert.deepEqual(openKindOf("/x/data.tsv"), { kind: "csv", delimiter: "\t" });
  assert.deepEqual(openKindOf("data.csv"), { kind: "csv", delimiter: "" });
  assert.deepEqual(openKindOf("a.docx"), { kind: "docx" });
  assert.deepEqual(openKindOf("a.xlsx"), { kind: "xlsx" });
  assert.deepEqual(openKindOf("p.jpeg"), { kind: "image", mime: "image/jpeg" });
  assert.deepEqual(openKindOf("Makefile"), { kind: "text", language: "makefile" });
  assert.deepEqual(openKindOf(".bashrc"), { kind: "text", language: "" });
  assert.deepEqual(openKindOf("archive.tar.gz"), { kind: "binary" });
  assert.ok(looksLikeText(new TextEncoder().encode("héllo\n")));
  assert.ok(!looksLikeText(new Uint8Array([0x68, 0, 0x69])));
  assert.ok(!looksLikeText(new Uint8Array([0xff, 0xfe, 0x41])));
});

test("scratch copies of remote files keep their names and stay apart", () => {
  const a = scratchName("host-1", "/srv/a/config.yml");
  assert.match(a, /^[0-9a-f]{8}-config\.yml$/);
  assert.equal(scratchName("host-1", "/srv/a/config.yml"), a);
  assert.notEqual(scratchName("host-1", "/srv/b/config.yml"), a);
  assert.notEqual(scratchName("host-2", "/srv/a/config.yml"), a);
  assert.ok(!scratchName("h", "/x/..").includes("/"));
});
