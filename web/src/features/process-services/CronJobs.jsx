// The host's cron jobs: every job listed (the user's crontab, /etc/crontab,
// /etc/cron.d), and the user crontab as an editable draft — jobs switched
// on and off, removed, added, or the text edited — saved whole.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { cronLine, crontabText, toggleCronLine } from "../../lib/cron.js";
import { withToolSession } from "../../stores/tools.js";
import { toast, toastError } from "../../stores/ui.js";
import { Badge, Button, ErrorText, Field, IconButton, Spinner, TextArea, TextInput, Toggle } from "../../ui/index.jsx";
import { useHostData } from "./useHostData.js";

export function CronJobs({ host }) {
  const [state, again] = useHostData(host, (sessionId) => invoke("list_cron_jobs", { sessionId }));
  const [draft, setDraft] = useState(null); // the user crontab's lines
  const [schedule, setSchedule] = useState("");
  const [command, setCommand] = useState("");
  const [addError, setAddError] = useState(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (state.data) setDraft(state.data.userRawLines ?? []);
  }, [state.data]);
  const dirty = draft !== null && state.data && crontabText(draft) !== crontabText(state.data.userRawLines ?? []);
  if (state.loading && !state.data)
    return (
      <div class="tool-message">
        <Spinner />
      </div>
    );
  if (state.error && !state.data) return <ErrorText error={state.error} />;
  const data = state.data;
  if (!data.probe.available)
    return (
      <div class="tool-message" data-testid="cron">
        {t("tools.cron_unavailable")}
        <span class="muted small">{data.probe.detail}</span>
      </div>
    );
  const save = async () => {
    setSaving(true);
    try {
      await withToolSession(host, (sessionId) => invoke("save_user_crontab", { sessionId, content: crontabText(draft) }));
      toast(t("tools.cron_saved"), { kind: "success" });
      again();
    } catch (err) {
      toastError(err, t("tools.cron_save_failed"));
    } finally {
      setSaving(false);
    }
  };
  const add = () => {
    const line = cronLine(schedule, command);
    if (!line) return setAddError(t("tools.cron_bad"));
    setDraft([...draft, line]);
    setSchedule("");
    setCommand("");
    setAddError(null);
  };
  const others = data.entries.filter((e) => e.source !== "user");
  const userJobs = data.entries.filter((e) => e.source === "user");
  return (
    <div class="tool-pane cron" data-testid="cron">
      <div class="cron-cols">
        <div class="cron-list">
          <h3>{t("tools.cron_user")}</h3>
          {userJobs.length === 0 && <div class="muted small">{t("tools.cron_none")}</div>}
          {userJobs.map((e) => {
            const line = draft?.[e.lineIndex];
            const gone = line === undefined;
            const on = !gone && !/^\s*#/.test(line);
            return (
              <div class={`cron-row${gone ? " gone" : ""}`} key={e.id} data-cron-id={e.id}>
                <Toggle checked={on} disabled={gone} onChange={(v) => setDraft(draft.map((l, i) => (i === e.lineIndex ? toggleCronLine(l, v) : l)))} data-testid="cron-toggle" />
                <code class="cron-when">{e.schedule}</code>
                <code class="cron-what ellipsis" title={e.command}>
                  {e.command}
                </code>
                <IconButton icon="trash" title={t("common.delete")} disabled={gone} onClick={() => setDraft(draft.filter((_, i) => i !== e.lineIndex))} data-testid="cron-delete" />
              </div>
            );
          })}
          <div class="cron-add">
            <Field label={t("tools.cron_schedule")} error={addError}>
              <TextInput value={schedule} onInput={(v) => (setSchedule(v), setAddError(null))} placeholder="*/5 * * * *" class="mono" data-testid="cron-schedule" />
            </Field>
            <Field label={t("tools.cron_command")}>
              <TextInput value={command} onInput={setCommand} placeholder="/usr/bin/backup" class="mono" data-testid="cron-command" />
            </Field>
            <Button icon="plus" onClick={add} data-testid="cron-add">
              {t("common.add")}
            </Button>
          </div>
          {others.length > 0 && <h3>{t("tools.cron_system")}</h3>}
          {others.map((e) => (
            <div class="cron-row" key={e.id}>
              <Badge>{e.source === "system" ? "/etc/crontab" : e.sourceFile}</Badge>
              <code class="cron-when">{e.schedule}</code>
              <span class="muted small">{e.user}</span>
              <code class="cron-what ellipsis" title={e.command}>
                {e.command}
              </code>
              {!e.enabled && <Badge>{t("tools.cron_off")}</Badge>}
            </div>
          ))}
        </div>
        <div class="cron-text">
          <h3>{t("tools.cron_text")}</h3>
          <TextArea value={(draft ?? []).join("\n")} onInput={(v) => setDraft(v === "" ? [] : v.split("\n"))} rows={12} spellcheck={false} data-testid="cron-text" />
          <div class="cron-actions">
            {dirty && <span class="muted small">{t("tools.cron_unsaved")}</span>}
            <Button onClick={() => setDraft(data.userRawLines ?? [])} disabled={!dirty}>
              {t("tools.cron_revert")}
            </Button>
            <Button kind="primary" disabled={!dirty || saving} onClick={save} data-testid="cron-save">
              {saving ? t("editor.saving") : t("common.save")}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
