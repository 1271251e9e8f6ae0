// Toasts in the lower right corner; an error keeps its code and detail behind "details".
import { useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { Icon, IconButton } from "../../ui/index.jsx";
import { dismissToast, toasts } from "../../stores/ui.js";
import "./ToastHost.css";

const ICON = { info: "info", success: "check", error: "warn" };

function Toast({ item }) {
  const [open, setOpen] = useState(false);
  return (
    <div class={`toast toast-${item.kind}`} role={item.kind === "error" ? "alert" : "status"} data-testid="toast">
      <Icon name={ICON[item.kind] ?? "info"} />
      <div class="toast-text">
        <div>{item.message}</div>
        {item.detail && (
          <button type="button" class="link" onClick={() => setOpen(!open)}>
            {open ? t("common.hide_details") : t("common.details")}
          </button>
        )}
        {open && <code class="error-detail">{item.detail}</code>}
      </div>
      <IconButton icon="close" title={t("common.close")} onClick={() => dismissToast(item.id)} />
    </div>
  );
}

export function ToastHost() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((item) => (
        <Toast item={item} key={item.id} />
      ))}
    </div>
  );
}
