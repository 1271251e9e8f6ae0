// Pieces shared by the settings pages: a titled page, a row with its label
// and description, and a binding of a control to a setting.
import { settings, setSetting, getIn } from "../../stores/settings.js";

export function Page({ title, intro, children }) {
  return (
    <div class="spage">
      <h2>{title}</h2>
      {intro && <p class="muted spage-intro">{intro}</p>}
      {children}
    </div>
  );
}

export function Row({ label, hint, children }) {
  return (
    <div class="srow">
      <div class="srow-text">
        <div class="srow-label">{label}</div>
        {hint && <div class="srow-hint">{hint}</div>}
      </div>
      <div class="srow-control">{children}</div>
    </div>
  );
}

// [value, set] of the setting at `path` (below "/settings").
export function useSetting(path) {
  return [getIn(settings.value, path), (v) => setSetting(path, v)];
}
