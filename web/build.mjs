// Builds the page into dist/: the entry module, one module per feature loaded
// on demand (with its own style sheet), shared chunks, the interface fonts
// with their style sheet, the static files of public/, and index.html
// pointing at the tagged files.
import { build } from "esbuild";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, "dist");
rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, "assets"), { recursive: true });
mkdirSync(join(dist, "fonts"), { recursive: true });

// The web view is WebKit: its CSS is written for it (user-select, for one,
// has effect there only as -webkit-user-select).
const PAGE_TARGET = ["es2020", "safari16"];

const result = await build({
  entryPoints: [join(root, "src/main.jsx")],
  bundle: true,
  splitting: true,
  format: "esm",
  target: PAGE_TARGET,
  minify: true,
  write: false,
  metafile: true,
  outdir: join(dist, "assets"),
  entryNames: "index-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".css": "css", ".js": "jsx" },
  logLevel: "warning",
});

for (const file of result.outputFiles) writeFileSync(file.path, file.contents);

// The workers are files of their own (classic scripts), named in the page's
// worker map: the syntax highlighter and the CSV reader of the previews.
const workerBuild = await build({
  entryPoints: {
    "csv.worker": join(root, "src/features/open-path/csv.worker.js"),
    "highlight.worker": join(root, "src/features/open-path/highlight.worker.js"),
  },
  bundle: true,
  format: "iife",
  target: "es2020",
  minify: true,
  write: false,
  metafile: true,
  outdir: join(dist, "assets"),
  entryNames: "[name]-[hash]",
  logLevel: "warning",
});
const workers = {};
for (const file of workerBuild.outputFiles) {
  writeFileSync(file.path, file.contents);
  workers[basename(file.path).replace(/-[A-Z0-9]{8}\.js$/, "")] = "/assets/" + basename(file.path);
}

// The entry's script and style sheet go into the page; every module loaded on
// demand that has a style sheet is named in the page's style map, which the
// loader reads to add the sheet with the module.
let script = "";
let style = "";
const styles = {};
for (const [path, output] of Object.entries(result.metafile.outputs)) {
  const name = "/assets/" + basename(path);
  if (output.entryPoint && output.entryPoint.endsWith("src/main.jsx") && path.endsWith(".js")) {
    script = name;
    if (output.cssBundle) style = "/assets/" + basename(output.cssBundle);
  } else if (path.endsWith(".js") && output.cssBundle) {
    const module = basename(path).replace(/-[A-Z0-9]{8}\.js$/, "");
    styles[module] = "/assets/" + basename(output.cssBundle);
  }
}
if (!script) throw new Error("esbuild produced no entry module");

// The two interface fonts, from their npm packages: the Latin and extended
// Latin ranges of each variable font.
const fonts = [
  { family: "InterVariable", pkg: "@fontsource-variable/inter", prefix: "inter", weights: "100 900" },
  { family: "JetBrainsMonoVariable", pkg: "@fontsource-variable/jetbrains-mono", prefix: "jetbrains-mono", weights: "100 800" },
];
const RANGES = {
  latin:
    "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD",
  "latin-ext":
    "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF",
};
let fontCss = "/* The interface fonts of the page. */\n";
for (const font of fonts) {
  for (const [subset, range] of Object.entries(RANGES)) {
    const source = join(root, "node_modules", font.pkg, "files", `${font.prefix}-${subset}-wght-normal.woff2`);
    const target = subset === "latin" ? `${font.family}.woff2` : `${font.family}-${subset}.woff2`;
    cpSync(source, join(dist, "fonts", target));
    fontCss += `@font-face { font-family: "${font.family}"; font-style: normal; font-display: swap; font-weight: ${font.weights}; src: url("/fonts/${target}") format("woff2"); unicode-range: ${range}; }\n`;
  }
  cpSync(join(root, "node_modules", font.pkg, "LICENSE"), join(dist, "fonts", `OFL-${font.prefix}.txt`));
}
writeFileSync(join(dist, "fonts", "ui-fonts.css"), fontCss);

cpSync(join(root, "public"), dist, { recursive: true });

const tags = [
  `<meta name="pallex-styles" content="${JSON.stringify(styles).replaceAll('"', "&quot;")}" />`,
  `<meta name="pallex-workers" content="${JSON.stringify(workers).replaceAll('"', "&quot;")}" />`,
  `<link rel="stylesheet" crossorigin href="/fonts/ui-fonts.css" />`,
  `<script type="module" crossorigin src="${script}"></script>`,
];
if (style) tags.push(`<link rel="stylesheet" crossorigin href="${style}" />`);
const page = readFileSync(join(root, "index.html"), "utf8").replace("<!--entry-->", tags.join("\n    "));
writeFileSync(join(dist, "index.html"), page);
const modules = Object.keys(result.metafile.outputs).filter((p) => p.endsWith(".js")).length + Object.keys(workers).length;
console.log(`page built: ${script}${style ? ", " + style : ""}; ${modules} script modules (${relative(root, dist)})`);
