// Feature modules load on demand: the module's script through import(), and
// its style sheet (named in the page's "pallex-styles" map by the build)
// through a <link> added with it.
import { useEffect, useState } from "preact/hooks";
import { t } from "../i18n/index.js";

let styleMap = null;
function stylesheetOf(name) {
  if (!styleMap) {
    try {
      styleMap = JSON.parse(document.querySelector('meta[name="pallex-styles"]')?.content ?? "{}");
    } catch {
      styleMap = {};
    }
  }
  return styleMap[name];
}

function loadStyle(name) {
  const href = stylesheetOf(name);
  if (!href || document.querySelector(`link[href="${href}"]`)) return Promise.resolve();
  return new Promise((resolve) => {
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.href = href;
    link.onload = link.onerror = () => resolve();
    document.head.append(link);
  });
}

const cache = new Map();

// Loads module `name` once; resolves with its exports.
export function loadModule(name, importer) {
  if (!cache.has(name)) {
    const p = Promise.all([importer(), loadStyle(name)]).then(([mod]) => mod);
    p.catch(() => cache.delete(name));
    cache.set(name, p);
  }
  return cache.get(name);
}

// A component that renders export `exportName` (default: the module's name)
// of a module loaded on demand.
export function lazyComponent(name, importer, exportName = name) {
  return function Lazy(props) {
    const [Comp, setComp] = useState(null);
    const [failed, setFailed] = useState(null);
    useEffect(() => {
      let live = true;
      loadModule(name, importer).then(
        (mod) => live && setComp(() => mod[exportName]),
        (err) => live && setFailed(err),
      );
      return () => {
        live = false;
      };
    }, []);
    if (failed) return <div class="module-failed">{t("common.module_failed", { name })}</div>;
    if (!Comp) return <div class="module-loading" aria-busy="true" />;
    return <Comp {...props} />;
  };
}
