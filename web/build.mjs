// Builds the page into dist/: the entry module and its style sheet under
// content-tagged names, the static files of public/, and index.html pointing
// at the tagged files.
import { build } from "esbuild";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, "dist");
rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, "assets"), { recursive: true });

const result = await build({
  entryPoints: [join(root, "src/main.js")],
  bundle: true,
  format: "esm",
  target: "es2020",
  minify: true,
  write: false,
  outdir: join(dist, "assets"),
  entryNames: "index-[hash]",
  assetNames: "[name]-[hash]",
  loader: { ".css": "css" },
  logLevel: "warning",
});

let script = "";
let style = "";
for (const file of result.outputFiles) {
  writeFileSync(file.path, file.contents);
  const name = "/assets/" + file.path.split("/").pop();
  if (name.endsWith(".js")) script = name;
  if (name.endsWith(".css")) style = name;
}
if (!script) throw new Error("esbuild produced no entry module");

cpSync(join(root, "public"), dist, { recursive: true });

const tags = [`<script type="module" crossorigin src="${script}"></script>`];
if (style) tags.push(`<link rel="stylesheet" crossorigin href="${style}" />`);
const page = readFileSync(join(root, "index.html"), "utf8").replace("<!--entry-->", tags.join("\n    "));
writeFileSync(join(dist, "index.html"), page);
console.log(`page built: ${script}${style ? ", " + style : ""}`);
