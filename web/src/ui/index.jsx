// The page's small component library: buttons, fields, menus, status marks,
// the virtualised list and the sparkline. Feature modules build on these
// only; the look lives in ui.css and the theme variables.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { sparklinePath, visibleRows } from "../lib/format.js";
import { describeError } from "../lib/errors.js";
import { t } from "../i18n/index.js";
import { Icon } from "./icons.jsx";

export { Icon };

export function Button({ kind = "plain", icon, children, class: cls = "", ...rest }) {
  return (
    <button type="button" class={`btn btn-${kind} ${cls}`} {...rest}>
      {icon && <Icon name={icon} />}
      {children !== undefined && children !== null && <span>{children}</span>}
    </button>
  );
}

export function IconButton({ icon, title, class: cls = "", ...rest }) {
  return (
    <button type="button" class={`icon-btn ${cls}`} title={title} aria-label={title} {...rest}>
      <Icon name={icon} />
    </button>
  );
}

export function Field({ label, error, hint, children, wide }) {
  return (
    <label class={`field${wide ? " field-wide" : ""}${error ? " field-bad" : ""}`}>
      <span class="field-label">{label}</span>
      {children}
      {error ? <span class="field-error">{t(error)}</span> : hint ? <span class="field-hint">{hint}</span> : null}
    </label>
  );
}

// `autoFocus` focuses the field once, when it first shows (never again on a re-render).
export function TextInput({ value, onInput, class: cls = "", autoFocus, ...rest }) {
  const ref = useRef(null);
  // Before the first paint: a click that follows the opening keeps its focus.
  useLayoutEffect(() => {
    if (autoFocus) ref.current?.focus();
  }, []);
  return <input ref={ref} class={`input ${cls}`} value={value ?? ""} onInput={(e) => onInput?.(e.currentTarget.value)} {...rest} />;
}

export function NumberInput({ value, onInput, min, max, step, ...rest }) {
  return (
    <input
      class="input input-number"
      type="number"
      value={value ?? ""}
      min={min}
      max={max}
      step={step}
      onInput={(e) => {
        const v = e.currentTarget.value;
        onInput?.(v === "" ? "" : Number(v));
      }}
      {...rest}
    />
  );
}

export function TextArea({ value, onInput, rows = 3, ...rest }) {
  return <textarea class="input textarea" rows={rows} value={value ?? ""} onInput={(e) => onInput?.(e.currentTarget.value)} {...rest} />;
}

export function Select({ value, onChange, options, ...rest }) {
  return (
    <select class="input select" value={value} onChange={(e) => onChange?.(e.currentTarget.value)} {...rest}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function Toggle({ checked, onChange, label, ...rest }) {
  return (
    <label class="toggle">
      <input type="checkbox" checked={!!checked} onChange={(e) => onChange?.(e.currentTarget.checked)} {...rest} />
      <span class="toggle-track" aria-hidden="true" />
      {label && <span class="toggle-label">{label}</span>}
    </label>
  );
}

export function Segmented({ value, onChange, options }) {
  return (
    <div class="segmented" role="tablist">
      {options.map((o) => (
        <button type="button" role="tab" aria-selected={o.value === value} class={o.value === value ? "on" : ""} data-value={o.value} onClick={() => onChange(o.value)} key={o.value}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function StatusDot({ state }) {
  return <span class={`status-dot status-${state}`} aria-hidden="true" />;
}

export function Badge({ children, kind = "plain" }) {
  return <span class={`badge badge-${kind}`}>{children}</span>;
}

export function EmptyState({ icon = "info", title, children }) {
  return (
    <div class="empty">
      <Icon name={icon} size={28} />
      <div class="empty-title">{title}</div>
      {children && <div class="empty-body">{children}</div>}
    </div>
  );
}

// A failure as the user reads it: the sentence, and the code and detail on demand.
export function ErrorText({ error }) {
  const [open, setOpen] = useState(false);
  if (!error) return null;
  const d = describeError(error);
  return (
    <div class="error-text" role="alert">
      <span>{d.message}</span>
      {d.detail && (
        <button type="button" class="link" onClick={() => setOpen(!open)}>
          {open ? t("common.hide_details") : t("common.details")}
        </button>
      )}
      {open && <code class="error-detail">{d.detail}</code>}
    </div>
  );
}

export function Spinner() {
  return <span class="spinner" aria-label={t("common.loading")} />;
}

// A list that renders only the rows in view (fixed row height), so 10,000
// rows stay fast. `renderRow(item, index)` draws one row.
export function VirtualList({ items, rowHeight, renderRow, class: cls = "", overscan = 6, ...rest }) {
  const box = useRef(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(400);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 400);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const [first, last] = visibleRows(top, height, rowHeight, items.length, overscan);
  const rows = [];
  for (let i = first; i < last; i++) rows.push(renderRow(items[i], i));
  return (
    <div class={`vlist ${cls}`} ref={box} onScroll={(e) => setTop(e.currentTarget.scrollTop)} {...rest}>
      <div class="vlist-space" style={{ height: `${items.length * rowHeight}px` }}>
        <div class="vlist-rows" style={{ transform: `translateY(${first * rowHeight}px)` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}

// `stretch` fills the width of its box (the line keeps its thickness).
export function Sparkline({ points, width = 80, height = 22, max, label, stretch = false }) {
  const d = sparklinePath(points, width, height, max);
  return (
    <svg class={`sparkline${stretch ? " sparkline-stretch" : ""}`} width={stretch ? undefined : width} height={height} viewBox={`0 0 ${width} ${height}`} preserveAspectRatio={stretch ? "none" : undefined} role="img" aria-label={label}>
      <path d={d} />
    </svg>
  );
}

// A menu at (x, y) in the page; closes on a pick, Escape or a click elsewhere.
export function Menu({ x, y, items, onClose }) {
  const ref = useRef(null);
  const [pos, setPos] = useState({ x, y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({ x: Math.min(x, window.innerWidth - r.width - 4), y: Math.min(y, window.innerHeight - r.height - 4) });
    el.querySelector("button:not([disabled])")?.focus();
  }, [x, y]);
  useEffect(() => {
    const away = (e) => {
      if (!ref.current?.contains(e.target)) onClose();
    };
    const key = (e) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("mousedown", away, true);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", away, true);
      window.removeEventListener("keydown", key, true);
    };
  }, [onClose]);
  return (
    <div class="menu" role="menu" ref={ref} style={{ left: `${pos.x}px`, top: `${pos.y}px` }} onContextMenu={(e) => e.preventDefault()}>
      {items.map((item, i) =>
        item === "-" ? (
          <div class="menu-sep" key={`sep-${i}`} />
        ) : (
          <button
            type="button"
            role="menuitem"
            key={item.id ?? item.label}
            data-menu={item.id}
            disabled={item.disabled}
            onClick={() => {
              onClose();
              item.run();
            }}
          >
            <span>{item.label}</span>
            {item.chord && <kbd>{item.chord}</kbd>}
          </button>
        ),
      )}
    </div>
  );
}

// A dialog's frame inside the modal host.
export function Dialog({ title, children, footer, onClose, wide, testId }) {
  return (
    <div class={`dialog${wide ? " dialog-wide" : ""}`} role="dialog" aria-modal="true" aria-label={title} data-testid={testId}>
      <header class="dialog-head">
        <h2>{title}</h2>
        {onClose && <IconButton icon="close" title={t("common.close")} onClick={() => onClose()} />}
      </header>
      <div class="dialog-body">{children}</div>
      {footer && <footer class="dialog-foot">{footer}</footer>}
    </div>
  );
}
