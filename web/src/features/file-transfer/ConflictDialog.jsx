// The question a transfer waits on when its targets exist: one target at a
// time, overwrite, skip or keep both; "apply to all" answers the rest of the
// question, and the batch's later questions, the same way. Closing the
// dialog puts the question off (the queue row offers it again); a question
// that the transfer no longer asks (paused, cancelled, replaced) closes it.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { formatBytes, formatTime } from "../../lib/format.js";
import { isOpenQuestion } from "../../stores/transfers.js";
import { openModal } from "../../stores/ui.js";
import { Button, Dialog, Toggle } from "../../ui/index.jsx";
import "./ConflictDialog.css";

const ACTIONS = ["overwrite", "skip", "rename"];

// When the two files of candidate `c` were last changed (seconds, or null
// when one cannot be read): {source, existing}.
async function conflictTimes(s, c) {
  const local = () => invoke("editor_local_stat", { path: c.localPath }).then((st) => st?.modified ?? null, () => null);
  const remote = () => invoke("sftp_stat", { sessionId: s.sessionId, path: c.remotePath }).then((e) => e?.modified ?? null, () => null);
  const [l, r] = await Promise.all([local(), remote()]);
  return s.direction === "upload" ? { source: l, existing: r } : { source: r, existing: l };
}

const when = (seconds) => (seconds == null ? "—" : formatTime(seconds * 1000));

function ConflictDialog({ s, close }) {
  const candidates = s.needsConflicts;
  const [index, setIndex] = useState(0);
  const [choices, setChoices] = useState({});
  const [all, setAll] = useState(false);
  const open = isOpenQuestion(s);
  useEffect(() => {
    if (!open) close(undefined);
  }, [open]);
  const c = candidates[index];
  const host = s.hostName || s.hostId || "";
  const [times, setTimes] = useState(null);
  useEffect(() => {
    let live = true;
    setTimes(null);
    conflictTimes(s, c).then((x) => live && setTimes(x));
    return () => {
      live = false;
    };
  }, [index]);
  const pick = (action) => {
    const next = { ...choices };
    if (all) for (const rest of candidates.slice(index)) next[rest.remotePath] = action;
    else next[c.remotePath] = action;
    if (all || index + 1 >= candidates.length) close({ choices: next, all: all ? action : null });
    else {
      setChoices(next);
      setIndex(index + 1);
    }
  };
  const shown = s.direction === "upload" ? c.remotePath : c.localPath;
  return (
    <Dialog title={t("transfers.conflict_title")} onClose={() => close(undefined)} testId="transfer-conflict">
      <p>{t(s.direction === "upload" ? "transfers.conflict_upload" : "transfers.conflict_download", { name: s.fileName, host })}</p>
      <div class="conflict-target" data-path={shown} data-testid="conflict-target">
        <div class="mono conflict-path">{shown}</div>
        <div class="conflict-sizes muted">
          <span data-testid="conflict-source">{t("transfers.conflict_source", { size: formatBytes(c.size), time: when(times?.source) })}</span>
          <span data-testid="conflict-existing">{t("transfers.conflict_existing", { size: formatBytes(c.existingSize), time: when(times?.existing) })}</span>
        </div>
        {candidates.length > 1 && <div class="muted">{t("transfers.conflict_count", { index: index + 1, count: candidates.length })}</div>}
      </div>
      <Toggle checked={all} onChange={setAll} label={t("transfers.conflict_all")} data-testid="conflict-all" />
      <div class="dialog-foot conflict-foot">
        <Button onClick={() => close(undefined)} data-testid="conflict-later">
          {t("transfers.later")}
        </Button>
        <span class="grow" />
        {ACTIONS.map((a) => (
          <Button key={a} kind={a === "overwrite" ? "danger" : a === "rename" ? "primary" : "plain"} onClick={() => pick(a)} data-testid={`conflict-${a}`}>
            {t(`transfers.${a}`)}
          </Button>
        ))}
      </div>
    </Dialog>
  );
}

// Shows question `s`; resolves with {choices, all} or nothing when put off.
export function askConflict(s) {
  return openModal((close) => <ConflictDialog s={s} close={close} />);
}
