// Folder compare and sync rules, shown in the file view in place of the
// panes. The compare panel: a host's local and remote folders with the
// direction, mirror and exclusions, the scan's progress, the plan (one row
// per path with its action and a check box), and the apply of the
// selection with its per-path results. The rules: one row per rule with its
// status, last run, conflicts and remote watching, the buttons to pause,
// resume, rescan, edit and delete it, the remote watch switch, and the
// editor whose refusals are the backend's own.
import { useMemo, useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { formatBytes, formatTime } from "../../lib/format.js";
import { errorDetail, errorWords, isSyncConflict } from "../../lib/errors.js";
import { confirmAction } from "../../lib/prompts.jsx";
import { ACTIONS, isActionable, parseExcludes, planCounts, ruleBusy, ruleConflicts, ruleDraft, RULE_LIMITS, selectionSummary, sortRules } from "../../lib/sync.js";
import { hosts } from "../../stores/hosts.js";
import {
  applySelection, cancelCompare, compare, deleteRule, filesMode, remoteWatch, rescanRule, ruleProgress, rules, rulesLoaded, rulesProblem, runCompare, saveRule,
  selectChanges, setCompare, setRemoteWatch, setRuleEnabled, toggleChange,
} from "../../stores/sync.js";
import { openModal, toast, toastError } from "../../stores/ui.js";
import { Badge, Button, Dialog, EmptyState, ErrorText, Field, Icon, IconButton, NumberInput, Segmented, Select, Spinner, TextArea, TextInput, Toggle, VirtualList } from "../../ui/index.jsx";
import "./SyncViews.css";

const ROW_HEIGHT = 28;
const RULE_ROW_HEIGHT = 64;

function Back() {
  return (
    <Button icon="folder" onClick={() => (filesMode.value = "files")} data-testid="sync-back">
      {t("sync.back_to_files")}
    </Button>
  );
}

// ---- compare ----

function ProgressLine({ c }) {
  if (c.running) {
    const p = c.progress;
    return (
      <div class="sync-note" data-testid="compare-progress">
        <Spinner />
        <span class="sync-note-text">{p && p.phase !== "wait" ? t("sync.scanning", { side: t(`sync.side.${p.side}`), scanned: p.scanned, path: p.path || "/" }) : t("sync.compare_waiting")}</span>
        <Button onClick={cancelCompare} data-testid="compare-cancel">
          {t("common.cancel")}
        </Button>
      </div>
    );
  }
  if (c.applying) {
    const p = c.applyProgress;
    return (
      <div class="sync-note" data-testid="apply-progress">
        <Spinner />
        <span class="sync-note-text">
          {p?.phase === "apply" ? t("sync.applying", { completed: p.completed, total: p.total, path: p.path }) : p ? t("sync.rescanning", { side: t(`sync.side.${p.side}`), scanned: p.scanned }) : t("sync.apply_waiting")}
        </span>
        <Button onClick={cancelCompare} data-testid="apply-cancel">
          {t("common.cancel")}
        </Button>
      </div>
    );
  }
  return null;
}

// The buttons under the form, and on the summary line once a plan is shown.
function CompareButtons({ c, host, busy }) {
  return (
    <div class="compare-go">
      <Button kind="primary" type="submit" icon="sync" disabled={busy || !c.localPath.trim() || !c.remotePath.trim()} data-testid="compare-run">
        {c.plan ? t("sync.compare_again") : t("sync.compare")}
      </Button>
      <Button icon="plus" disabled={busy} onClick={() => openRuleEditor(ruleDraft({ hostId: c.hostId ?? "", hostName: host?.name ?? "", localPath: c.localPath, remotePath: c.remotePath, mode: c.direction, excludes: parseExcludes(c.excludes), propagateDeletes: c.mirror }))} data-testid="compare-save-rule">
        {t("sync.save_as_rule")}
      </Button>
    </div>
  );
}

// With a plan shown the form folds to one line, so the plan has the room.
function CompareSummary({ c, host, busy }) {
  const arrow = c.direction === "upload" ? "→" : "←";
  const excludes = parseExcludes(c.excludes).length;
  return (
    <form
      class="compare-summary"
      onSubmit={(e) => {
        e.preventDefault();
        runCompare();
      }}
    >
      <span class="compare-roots" title={`${c.localPath} ${arrow} ${host?.name ?? c.hostId ?? ""}:${c.remotePath}`}>
        {c.localPath} <b>{arrow}</b> {host?.name ?? c.hostId ?? ""}:{c.remotePath}
      </span>
      <span class="muted compare-flags">{[c.mirror ? t("sync.mirror_short") : null, excludes ? t("sync.excludes_count", { count: excludes }) : null].filter(Boolean).join(" · ")}</span>
      <Button icon="edit" disabled={busy} onClick={() => setCompare({ editing: true })} data-testid="compare-edit">
        {t("sync.edit")}
      </Button>
      <CompareButtons c={c} host={host} busy={busy} />
    </form>
  );
}

function CompareForm({ c }) {
  const host = hosts.value.find((h) => h.id === c.hostId);
  const busy = c.running || c.applying;
  if (c.plan && !c.editing) return <CompareSummary c={c} host={host} busy={busy} />;
  return (
    <form
      class="compare-form"
      onSubmit={(e) => {
        e.preventDefault();
        runCompare();
      }}
    >
      <Field label={t("sync.local_root")}>
        <TextInput value={c.localPath} onInput={(v) => setCompare({ localPath: v })} disabled={busy} data-testid="compare-local" />
      </Field>
      <Field label={t("sync.remote_root", { host: host?.name ?? c.hostId ?? "" })}>
        <TextInput value={c.remotePath} onInput={(v) => setCompare({ remotePath: v })} disabled={busy} data-testid="compare-remote" />
      </Field>
      <div class="compare-options">
        <Segmented
          value={c.direction}
          onChange={(v) => !busy && setCompare({ direction: v })}
          options={[
            { value: "upload", label: t("sync.direction.upload") },
            { value: "download", label: t("sync.direction.download") },
          ]}
        />
        <Toggle checked={c.mirror} onChange={(v) => setCompare({ mirror: v })} label={t("sync.mirror")} disabled={busy} data-testid="compare-mirror" />
      </div>
      <CompareButtons c={c} host={host} busy={busy} />
      <Field label={t("sync.excludes")} hint={t("sync.excludes_hint")} wide>
        <TextArea value={c.excludes} onInput={(v) => setCompare({ excludes: v })} rows={2} disabled={busy} data-testid="compare-excludes" />
      </Field>
    </form>
  );
}

function PlanFilter({ c, counts }) {
  const options = [{ value: "all", label: t("sync.filter.all", { count: c.plan.changes.length }) }, ...ACTIONS.filter((a) => counts[a] > 0).map((a) => ({ value: a, label: `${t(`sync.action.${a}`)} ${counts[a]}` }))];
  return <Segmented value={c.filter} onChange={(v) => setCompare({ filter: v })} options={options} />;
}

function Plan({ c }) {
  const changes = c.plan.changes ?? [];
  const counts = useMemo(() => planCounts(changes), [changes]);
  const shown = useMemo(() => (c.filter === "all" ? changes : changes.filter((x) => x.action === c.filter)), [changes, c.filter]);
  const summary = selectionSummary(changes, c.selected);
  // Type conflicts are never selected: the apply leaves them alone.
  const blocked = counts.blocked > 0;
  const locked = c.planUsed || c.applying || c.running;
  const shownActionable = shown.filter(isActionable);
  const allOn = shownActionable.length > 0 && shownActionable.every((x) => c.selected.has(x.path));
  const apply = async () => {
    let allowDeletes = false;
    if (summary.deletes > 0) {
      allowDeletes = await confirmAction({ title: t("sync.delete_title"), text: t("sync.delete_text", { count: summary.deletes, side: t(c.direction === "upload" ? "sync.side.remote" : "sync.side.local") }), ok: t("sync.apply"), testId: "sync-delete-confirm" });
      if (!allowDeletes) return;
    }
    applySelection({ allowDeletes }).then(
      (results) => {
        const failed = (results ?? []).filter((r) => r.outcome !== "completed").length;
        toast(failed ? t("sync.applied_failures", { count: results.length, failed }) : t("sync.applied", { count: results.length }), { kind: failed ? "info" : "success" });
      },
      () => {},
    );
  };
  const renderRow = (x) => {
    const can = isActionable(x);
    const on = c.selected.has(x.path);
    return (
      <div key={x.path} class={`plan-row${on ? " on" : ""}`} style={{ height: `${ROW_HEIGHT}px` }} data-path={x.path} data-action={x.action} data-testid="plan-row">
        <input type="checkbox" checked={on} disabled={!can || locked} onChange={(e) => toggleChange(x.path, e.currentTarget.checked)} aria-label={x.path} />
        <span class={`plan-action plan-action-${x.action}`}>{t(`sync.action.${x.action}`)}</span>
        <span class="plan-path" title={x.path}>
          <Icon name={x.directory ? "folder" : "file"} />
          <span>{x.path}</span>
        </span>
        <span class="plan-size">{x.directory ? "" : formatBytes(x.size)}</span>
      </div>
    );
  };
  return (
    <div class="plan" data-testid="compare-plan" data-plan-id={c.plan.planId}>
      <div class="plan-head">
        <PlanFilter c={c} counts={counts} />
        <span class="grow" />
        <Toggle checked={allOn} onChange={(v) => selectChanges(c.filter, v)} label={t("sync.select_shown")} disabled={locked || shownActionable.length === 0} data-testid="plan-select-shown" />
      </div>
      {blocked && (
        <div class="sync-note sync-note-bad" data-testid="plan-blocked">
          <Icon name="warn" />
          <span class="sync-note-text">{t("sync.blocked_text", { count: counts.blocked })}</span>
        </div>
      )}
      {(c.plan.skipped?.length ?? 0) > 0 && (
        <div class="sync-note">
          <Icon name="info" />
          <span class="sync-note-text">{t("sync.skipped_text", { count: c.plan.skipped.length })}</span>
          <Button onClick={() => openResults(t("sync.skipped_title"), c.plan.skipped)} data-testid="plan-skipped">
            {t("sync.show")}
          </Button>
        </div>
      )}
      <div class="plan-body">
        {shown.length === 0 ? (
          <div class="sync-message muted">{changes.length === 0 ? t("sync.plan_empty") : t("sync.plan_none_shown")}</div>
        ) : (
          <VirtualList items={shown} rowHeight={ROW_HEIGHT} renderRow={renderRow} class="plan-rows" data-testid="plan-rows" data-count={shown.length} />
        )}
      </div>
      <footer class="plan-foot">
        <span class="sync-note-text" data-testid="plan-summary">
          {c.planUsed ? t("sync.plan_used") : t("sync.selection", { count: summary.count, size: formatBytes(summary.bytes), deletes: summary.deletes })}
        </span>
        {c.applyError && <ErrorText error={c.applyError} />}
        {c.results && (
          <Button icon="info" onClick={() => openResults(t("sync.results_title"), c.results)} data-testid="apply-results">
            {t("sync.results", { count: c.results.length })}
          </Button>
        )}
        <Button kind="primary" icon="sync" disabled={locked || summary.count === 0} onClick={apply} data-testid="plan-apply">
          {t("sync.apply")}
        </Button>
      </footer>
    </div>
  );
}

export function ComparePanel() {
  const c = compare.value;
  if (!c) return null;
  return (
    <section class="sync-view" data-testid="compare-panel">
      <header class="sync-head">
        <Icon name="sync" />
        <h2>{t("sync.compare_title")}</h2>
        <span class="grow" />
        <Back />
      </header>
      <CompareForm c={c} />
      <ProgressLine c={c} />
      {c.error && (
        <div class="sync-error" data-testid="compare-error">
          <ErrorText error={c.error} />
        </div>
      )}
      {c.plan ? <Plan c={c} /> : !c.running && !c.error && <div class="sync-message muted">{t("sync.compare_intro")}</div>}
    </section>
  );
}

// ---- results ----

// A result takes two lines: what happened to which path, then the whole
// reason in the page's language.
const RESULT_ROW_HEIGHT = 52;

function ResultsDialog({ title, results, close }) {
  const renderRow = (r, i) => {
    const why = r.message ? errorWords(r.message) : "";
    return (
      <div key={`${r.path}#${i}`} class="result-row" style={{ height: `${RESULT_ROW_HEIGHT}px` }} data-outcome={r.outcome} data-testid="sync-result">
        {isSyncConflict(r) ? (
          <span class="result-outcome result-conflict">{t("sync.outcome.conflict")}</span>
        ) : (
          <span class={`result-outcome result-${r.outcome}`}>{t(`transfers.outcome.${r.outcome}`)}</span>
        )}
        <span class="plan-path" title={r.target ?? r.path}>
          {r.path}
        </span>
        <span class="result-message" title={why} data-testid="sync-result-message">
          {why}
        </span>
      </div>
    );
  };
  return (
    <Dialog title={title} onClose={() => close()} wide testId="sync-results">
      {results.length === 0 ? <div class="muted">{t("transfers.results_empty")}</div> : <VirtualList items={results} rowHeight={RESULT_ROW_HEIGHT} renderRow={renderRow} class="result-rows" />}
    </Dialog>
  );
}

function openResults(title, results) {
  // Failures first, then the rest in their order.
  const sorted = [...results.filter((r) => r.outcome === "failed"), ...results.filter((r) => r.outcome !== "failed")];
  openModal((close) => <ResultsDialog title={title} results={sorted} close={close} />);
}

// ---- rule editor ----

function RuleEditor({ initial, isNew, close }) {
  const [rule, setRule] = useState(initial);
  const [excludes, setExcludes] = useState(initial.excludes.join("\n"));
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(false);
  const set = (change) => (setRule({ ...rule, ...change }), setError(null));
  const hostOptions = [{ value: "", label: t("sync.pick_host") }, ...hosts.value.map((h) => ({ value: h.id, label: h.name || h.host }))];
  const submit = async (e) => {
    e.preventDefault();
    const host = hosts.value.find((h) => h.id === rule.hostId);
    const next = { ...rule, hostName: host?.name ?? rule.hostName, excludes: parseExcludes(excludes), intervalSeconds: Number.isInteger(rule.intervalSeconds) ? rule.intervalSeconds : 0 };
    setSaving(true);
    try {
      await saveRule(next);
      toast(t(isNew ? "sync.rule_created" : "sync.rule_saved", { name: next.name }), { kind: "success" });
      close(next);
    } catch (err) {
      setError(err);
    } finally {
      setSaving(false);
    }
  };
  // noValidate: the backend's refusal is the one shown, not the browser's bubble.
  return (
    <form onSubmit={submit} noValidate>
      <Dialog
        title={isNew ? t("sync.rule_new") : t("sync.rule_edit", { name: initial.name })}
        onClose={() => close()}
        wide
        testId="rule-editor"
        footer={
          <>
            <Button onClick={() => close()}>{t("common.cancel")}</Button>
            <Button kind="primary" type="submit" disabled={saving} data-testid="rule-save">
              {t("common.save")}
            </Button>
          </>
        }
      >
        <div class="rule-form">
          <Field label={t("sync.rule.name")}>
            <TextInput value={rule.name} onInput={(v) => set({ name: v })} autoFocus data-testid="rule-name" />
          </Field>
          <Field label={t("sync.rule.host")}>
            <Select value={rule.hostId} onChange={(v) => set({ hostId: v })} options={hostOptions} data-testid="rule-host" />
          </Field>
          <Field label={t("sync.local_root")}>
            <TextInput value={rule.localPath} onInput={(v) => set({ localPath: v })} data-testid="rule-local" />
          </Field>
          <Field label={t("sync.rule.remote_root")}>
            <TextInput value={rule.remotePath} onInput={(v) => set({ remotePath: v })} data-testid="rule-remote" />
          </Field>
          <Field label={t("sync.rule.mode")}>
            <Segmented value={rule.mode} onChange={(v) => set({ mode: v })} options={["both", "upload", "download"].map((m) => ({ value: m, label: t(`sync.mode.${m}`) }))} />
          </Field>
          <Field label={t("sync.rule.conflicts")}>
            <Select value={rule.conflictPolicy} onChange={(v) => set({ conflictPolicy: v })} options={["manual", "local", "remote"].map((m) => ({ value: m, label: t(`sync.policy.${m}`) }))} data-testid="rule-policy" />
          </Field>
          <Field label={t("sync.rule.interval")} hint={t("sync.rule.interval_hint", { min: RULE_LIMITS.minInterval, max: RULE_LIMITS.maxInterval })}>
            <NumberInput value={rule.intervalSeconds} onInput={(v) => set({ intervalSeconds: v })} min={RULE_LIMITS.minInterval} max={RULE_LIMITS.maxInterval} step={1} data-testid="rule-interval" />
          </Field>
          <div class="rule-switches">
            <Toggle checked={rule.enabled} onChange={(v) => set({ enabled: v })} label={t("sync.rule.enabled")} data-testid="rule-enabled" />
            <Toggle checked={rule.propagateDeletes} onChange={(v) => set({ propagateDeletes: v })} label={t("sync.rule.deletes")} data-testid="rule-deletes" />
          </div>
          <Field label={t("sync.excludes")} hint={t("sync.excludes_hint")} wide>
            <TextArea value={excludes} onInput={(v) => (setExcludes(v), setError(null))} rows={3} data-testid="rule-excludes" />
          </Field>
        </div>
        {error && (
          <div class="rule-error" data-testid="rule-error">
            <ErrorText error={error} />
          </div>
        )}
      </Dialog>
    </form>
  );
}

export function openRuleEditor(rule, isNew = true) {
  return openModal((close) => <RuleEditor initial={rule} isNew={isNew} close={close} />, { dismissable: false });
}

// ---- rules ----

const STATUS_KIND = { watching: "ok", waiting: "plain", paused: "plain", conflict: "warn", error: "bad" };

function RuleRow({ s }) {
  const r = s.rule;
  const conflicts = ruleConflicts(s);
  const progress = ruleProgress.value[r.id];
  const busy = ruleBusy(s.status);
  const act = (promise, what) => promise.catch((err) => toastError(err, what));
  const remove = async () => {
    const ok = await confirmAction({ title: t("sync.rule_delete_title"), text: t("sync.rule_delete_text", { name: r.name }), ok: t("common.delete"), testId: "rule-delete-confirm" });
    if (ok) act(deleteRule(r.id), t("sync.rule_delete_failed"));
  };
  const arrow = r.mode === "upload" ? "→" : r.mode === "download" ? "←" : "⇄";
  return (
    <div class="rule-row" style={{ height: `${RULE_ROW_HEIGHT}px` }} data-rule-id={r.id} data-status={s.status} data-testid="rule-row">
      <div class="rule-line">
        <Icon name="sync" />
        <span class="rule-name" title={r.name}>
          {r.name}
        </span>
        <span class={`rule-status rule-status-${STATUS_KIND[s.status] ?? "busy"}`} data-testid="rule-status">
          {busy && <Spinner />}
          {t(`sync.status.${s.status}`)}
        </span>
        {conflicts.length > 0 && (
          <button type="button" class="link rule-conflicts" onClick={() => openResults(t("sync.rule_results_title", { name: r.name }), s.results)} data-testid="rule-conflicts">
            {t("sync.conflicts", { count: conflicts.length })}
          </button>
        )}
        {s.remoteWatch && <Badge>{t(`sync.watch.${s.remoteWatch}`)}</Badge>}
        <span class="grow" />
        <span class="rule-actions">
          {r.enabled ? (
            <IconButton icon="pause" title={t("sync.pause")} onClick={() => act(setRuleEnabled(s, false), t("sync.rule_save_failed"))} data-testid="rule-pause" />
          ) : (
            <IconButton icon="play" title={t("sync.resume")} onClick={() => act(setRuleEnabled(s, true), t("sync.rule_save_failed"))} data-testid="rule-resume" />
          )}
          <IconButton icon="refresh" title={t("sync.rescan")} disabled={!r.enabled} onClick={() => act(rescanRule(r.id).then(() => toast(t("sync.rescan_queued", { name: r.name }))), t("sync.rescan_failed"))} data-testid="rule-rescan" />
          {s.results.length > 0 && <IconButton icon="info" title={t("sync.rule_results")} onClick={() => openResults(t("sync.rule_results_title", { name: r.name }), s.results)} data-testid="rule-results" />}
          <IconButton icon="edit" title={t("sync.edit")} onClick={() => openRuleEditor({ ...r, excludes: [...r.excludes] }, false)} data-testid="rule-edit" />
          <IconButton icon="trash" title={t("common.delete")} onClick={remove} data-testid="rule-delete" />
        </span>
      </div>
      <div class="rule-line rule-sub">
        <span class="rule-roots" title={`${r.localPath} ${arrow} ${r.hostName || r.hostId}:${r.remotePath}`}>
          {r.localPath} <b>{arrow}</b> {r.hostName || r.hostId}:{r.remotePath}
        </span>
        <span class="rule-last" data-testid="rule-last">
          {s.error ? (
            <span class="rule-problem" title={errorDetail(s.error)}>
              {errorWords(s.error)}
            </span>
          ) : progress && busy ? (
            progress.phase === "apply" ? t("sync.applying_short", { completed: progress.completed, total: progress.total }) : t("sync.scanning_short", { side: t(`sync.side.${progress.side}`), scanned: progress.scanned })
          ) : s.lastRun != null ? (
            t("sync.last_run", { time: formatTime(s.lastRun * 1000) })
          ) : (
            t("sync.never_run")
          )}
        </span>
      </div>
    </div>
  );
}

export function SyncRules() {
  const list = sortRules(rules.value);
  const problem = rulesProblem.value;
  return (
    <section class="sync-view" data-testid="sync-rules">
      <header class="sync-head">
        <Icon name="sync" />
        <h2>{t("sync.rules_title")}</h2>
        <span class="grow" />
        <Toggle checked={remoteWatch.value} onChange={(v) => setRemoteWatch(v).catch((err) => toastError(err, t("sync.watch_failed")))} label={t("sync.remote_watch")} data-testid="sync-remote-watch" />
        <Button kind="primary" icon="plus" onClick={() => openRuleEditor(ruleDraft())} data-testid="rule-add">
          {t("sync.rule_add")}
        </Button>
        <Back />
      </header>
      {problem && (
        <div class="sync-error" data-testid="rules-problem">
          <span>{t("sync.rules_problem")}</span>
          <ErrorText error={problem} />
        </div>
      )}
      <div class="rules-body">
        {!rulesLoaded.value ? (
          <div class="sync-message">
            <Spinner />
          </div>
        ) : list.length === 0 && !problem ? (
          <div class="sync-message">
            <EmptyState icon="sync" title={t("sync.rules_empty_title")}>
              {t("sync.rules_empty")}
            </EmptyState>
          </div>
        ) : (
          <VirtualList items={list} rowHeight={RULE_ROW_HEIGHT} renderRow={(s) => <RuleRow key={s.rule.id} s={s} />} class="rule-rows" data-testid="rule-rows" data-count={list.length} />
        )}
      </div>
    </section>
  );
}
