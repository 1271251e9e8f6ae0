// The transfer queue under the file panes: a header that folds the list
// (counts, the journal's health, limits, clearing finished transfers) and
// one row per transfer with its progress, speed and time left and the
// buttons its state allows; per-path results and the limits in dialogs.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { errorDetail, errorWords } from "../../lib/errors.js";
import { formatBytes, formatDuration, formatRate } from "../../lib/format.js";
import { allowedActions, kibFromRate, progressOf, rateFromKib, transferName, transferState } from "../../lib/transfers.js";
import {
  cancelTransfer, forgetFinished, forgetTransfer, journalProblem, limits, pauseTransfer, postponed, queueCounts, queueOpen, reopenQuestion, resumeTransfer,
  retryTransfer, saveLimits, saveProblem, skippedFiles, transferList, transferResults,
} from "../../stores/transfers.js";
import { openModal, toast, toastError } from "../../stores/ui.js";
import { Badge, Button, Dialog, ErrorText, Field, Icon, IconButton, NumberInput, Spinner, VirtualList } from "../../ui/index.jsx";

const ROW_HEIGHT = 54;

const run = (promise) => Promise.resolve(promise).catch((err) => toastError(err, t("transfers.action_failed")));

function figures(s, state) {
  const parts = [];
  parts.push(s.total > 0 ? `${formatBytes(s.transferred)} / ${formatBytes(s.total)}` : formatBytes(s.transferred));
  const skipped = skippedFiles.value[s.id]?.skipped;
  if (s.totalFiles > 0 && skipped > 0) parts.push(t("transfers.files_skipped", { copied: Math.max(0, (s.completedFiles ?? 0) - skipped), skipped, total: s.totalFiles }));
  else if (s.totalFiles > 0) parts.push(t("transfers.files", { done: s.completedFiles ?? 0, total: s.totalFiles }));
  if (state === "running" && s.bytesPerSecond > 0) parts.push(formatRate(s.bytesPerSecond));
  if (state === "running" && Number.isFinite(s.etaSeconds)) parts.push(t("transfers.left", { time: formatDuration(s.etaSeconds) }));
  return parts.join(" · ");
}

function TransferRow({ s }) {
  const state = transferState(s);
  const can = allowedActions(state);
  const share = progressOf(s);
  const problem = state === "failed" || state === "waiting" ? s.error : null;
  const where = s.direction === "upload" ? `${s.localPath} → ${s.hostName || s.hostId || ""}:${s.remotePath}` : `${s.hostName || s.hostId || ""}:${s.remotePath} → ${s.localPath}`;
  return (
    <div class="tq-row" style={{ height: `${ROW_HEIGHT}px` }} data-transfer-id={s.id} data-state={state} data-testid="transfer-row">
      <div class="tq-line">
        <Icon name={s.direction === "upload" ? "upload" : "import"} />
        <span class="tq-name" title={where}>
          {transferName(s)}
        </span>
        {s.kind === "dir" && <Badge>{t("transfers.folder")}</Badge>}
        {s.hostName && <span class="tq-host">{s.hostName}</span>}
        <span class={`tq-state tq-state-${state}`} data-testid="transfer-state">
          {t(`transfers.state.${state}`)}
        </span>
        <span class="grow" />
        <span class="tq-actions">
          {state === "conflict" && postponed.value[s.id] === s.conflictRequest && (
            <Button kind="primary" onClick={() => reopenQuestion(s.id)} data-testid="transfer-answer">
              {t("transfers.answer")}
            </Button>
          )}
          {can.pause && <IconButton icon="pause" title={t("transfers.pause")} onClick={() => run(pauseTransfer(s.id))} data-testid="transfer-pause" />}
          {can.resume && <IconButton icon="play" title={t("transfers.resume")} onClick={() => run(resumeTransfer(s.id))} data-testid="transfer-resume" />}
          {can.retry && <IconButton icon="refresh" title={t("transfers.retry")} onClick={() => run(retryTransfer(s.id))} data-testid="transfer-retry" />}
          {s.detailCount > 0 && <IconButton icon="info" title={t("transfers.results")} onClick={() => openResults(s)} data-testid="transfer-results" />}
          {can.cancel && <IconButton icon="stop" title={t("transfers.cancel")} onClick={() => run(cancelTransfer(s.id))} data-testid="transfer-cancel" />}
          {can.forget && <IconButton icon="trash" title={t("transfers.forget")} onClick={() => run(forgetTransfer(s.id))} data-testid="transfer-forget" />}
        </span>
      </div>
      <div class="tq-line">
        <div class={`tq-bar${share === null ? " tq-bar-unknown" : ""}`} role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow={share === null ? undefined : Math.round(share * 100)}>
          <div style={{ width: `${(share ?? 0) * 100}%` }} />
        </div>
        {problem ? (
          <span class="tq-figures tq-problem" title={errorDetail(problem)}>
            {errorWords(problem)}
          </span>
        ) : (
          <span class="tq-figures" title={s.currentFile || undefined} data-testid="transfer-figures">
            {figures(s, state)}
          </span>
        )}
      </div>
    </div>
  );
}

export function TransferQueue() {
  const open = queueOpen.value;
  const list = transferList.value;
  const c = queueCounts.value;
  const broken = journalProblem.value;
  const clear = () => run(forgetFinished().then((count) => toast(t("transfers.cleared", { count }), { kind: "success" })));
  return (
    <section class={`tq${open ? " open" : ""}`} data-testid="transfer-queue" data-open={open ? "1" : "0"}>
      <header class="tq-head">
        <button type="button" class="tq-toggle" onClick={() => (queueOpen.value = !open)} aria-expanded={open} data-testid="transfer-queue-toggle">
          <Icon name="chevron" />
          <span class="tq-title">{t("transfers.title")}</span>
          <span class="tq-counts">
            {t("transfers.summary", { active: c.active, finished: c.finished })}
            {c.failed > 0 && t("transfers.summary_failed", { failed: c.failed })}
          </span>
        </button>
        {broken && (
          <span class="tq-warn" title={errorDetail(broken)} data-testid="transfer-journal-badge">
            <Icon name="warn" /> {t("transfers.journal_problem")}
          </span>
        )}
        <span class="grow" />
        <Button icon="gauge" onClick={openLimits} data-testid="transfer-limits">
          {t("transfers.limits")}
        </Button>
        <Button icon="trash" disabled={!c.finished} onClick={clear} data-testid="transfer-clear">
          {t("transfers.clear")}
        </Button>
      </header>
      {open && (
        <div class="tq-body">
          {broken && (
            <div class="tq-alert" role="alert" data-testid="transfer-journal-problem">
              <Icon name="warn" />
              <span>{t("transfers.journal_problem_text", { text: broken })}</span>
            </div>
          )}
          {saveProblem.value && saveProblem.value !== broken && (
            <div class="tq-alert" role="alert" data-testid="transfer-save-problem">
              <Icon name="warn" />
              <span>{t("transfers.save_problem", { text: saveProblem.value })}</span>
              <IconButton icon="close" title={t("common.close")} onClick={() => (saveProblem.value = null)} />
            </div>
          )}
          {list.length ? (
            <VirtualList items={list} rowHeight={ROW_HEIGHT} renderRow={(s) => <TransferRow key={s.id} s={s} />} class="tq-rows" data-testid="transfer-rows" data-count={list.length} />
          ) : (
            <div class="tq-empty muted">{t("transfers.empty")}</div>
          )}
        </div>
      )}
    </section>
  );
}

// ---- per-path results ----

function ResultsDialog({ s, close }) {
  const [rows, setRows] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    transferResults(s.id).then(setRows, setError);
  }, [s.id]);
  return (
    <Dialog title={t("transfers.results_title", { name: transferName(s) })} onClose={() => close()} wide testId="transfer-results-dialog">
      <ErrorText error={error} />
      {rows === null && !error ? (
        <Spinner />
      ) : rows?.length === 0 ? (
        <div class="muted">{t("transfers.results_empty")}</div>
      ) : (
        rows && (
          <table class="tq-results">
            <thead>
              <tr>
                <th>{t("transfers.results.outcome")}</th>
                <th>{t("transfers.results.path")}</th>
                <th>{t("transfers.results.target")}</th>
                <th>{t("transfers.results.message")}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i} data-outcome={r.outcome}>
                  <td>
                    <Badge kind={r.outcome === "failed" ? "danger" : r.outcome === "completed" ? "ok" : "plain"}>{t(`transfers.outcome.${r.outcome}`)}</Badge>
                  </td>
                  <td class="mono">{r.path}</td>
                  <td class="mono">{r.target ?? ""}</td>
                  <td title={r.message ? errorDetail(r.message) : ""}>{r.message ? errorWords(r.message) : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )
      )}
    </Dialog>
  );
}

function openResults(s) {
  openModal((close) => <ResultsDialog s={s} close={close} />, { wide: true });
}

// ---- limits ----

function checkLimits(form) {
  const errors = {};
  const whole = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
  if (!whole(form.globalConcurrency, 1, 32)) errors.globalConcurrency = "transfers.limit.bad_global";
  if (!whole(form.hostConcurrency, 1, 16)) errors.hostConcurrency = "transfers.limit.bad_host";
  for (const key of ["rate", "hostRate"]) if (form[key] !== "" && !(Number(form[key]) >= 0)) errors[key] = "transfers.limit.bad_rate";
  return errors;
}

function LimitsDialog({ close }) {
  const now = limits.value ?? { globalConcurrency: 8, hostConcurrency: 4, bytesPerSecond: 0, hostBytesPerSecond: 0 };
  const [form, setForm] = useState({
    globalConcurrency: now.globalConcurrency,
    hostConcurrency: now.hostConcurrency,
    rate: kibFromRate(now.bytesPerSecond),
    hostRate: kibFromRate(now.hostBytesPerSecond),
  });
  const [errors, setErrors] = useState({});
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const set = (key) => (v) => setForm({ ...form, [key]: v });
  const save = async (e) => {
    e.preventDefault();
    const found = checkLimits(form);
    setErrors(found);
    if (Object.keys(found).length) return;
    setBusy(true);
    try {
      await saveLimits({ globalConcurrency: form.globalConcurrency, hostConcurrency: form.hostConcurrency, bytesPerSecond: rateFromKib(form.rate), hostBytesPerSecond: rateFromKib(form.hostRate) });
      toast(t("transfers.limits_saved"), { kind: "success" });
      close(true);
    } catch (err) {
      setBusy(false);
      setError(err);
    }
  };
  return (
    <form onSubmit={save}>
      <Dialog
        title={t("transfers.limits_title")}
        onClose={() => close(false)}
        testId="transfer-limits-dialog"
        footer={
          <>
            <Button onClick={() => close(false)}>{t("common.cancel")}</Button>
            <Button kind="primary" type="submit" disabled={busy} data-testid="transfer-limits-save">
              {t("common.save")}
            </Button>
          </>
        }
      >
        <p class="muted">{t("transfers.limits_intro")}</p>
        <div class="tq-limits">
          <Field label={t("transfers.limit.global")} error={errors.globalConcurrency}>
            <NumberInput value={form.globalConcurrency} min={1} max={32} onInput={set("globalConcurrency")} data-testid="limit-global" />
          </Field>
          <Field label={t("transfers.limit.host")} error={errors.hostConcurrency}>
            <NumberInput value={form.hostConcurrency} min={1} max={16} onInput={set("hostConcurrency")} data-testid="limit-host" />
          </Field>
          <Field label={t("transfers.limit.rate")} error={errors.rate}>
            <NumberInput value={form.rate} min={0} onInput={set("rate")} data-testid="limit-rate" />
          </Field>
          <Field label={t("transfers.limit.host_rate")} error={errors.hostRate}>
            <NumberInput value={form.hostRate} min={0} onInput={set("hostRate")} data-testid="limit-host-rate" />
          </Field>
        </div>
        <ErrorText error={error} />
      </Dialog>
    </form>
  );
}

function openLimits() {
  openModal((close) => <LimitsDialog close={close} />);
}
