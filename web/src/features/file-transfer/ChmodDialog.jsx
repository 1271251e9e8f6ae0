// Permissions of remote entries: nine switches (owner, group, others × read,
// write, run) kept in step with the octal text.
import { useState } from "preact/hooks";
import { t } from "../../i18n/index.js";
import { modeOfPermissions, parseOctalMode, permissionsOfMode } from "../../lib/files.js";
import { chmodEntries } from "../../stores/files.js";
import { toastError } from "../../stores/ui.js";
import { Button, Dialog, ErrorText, Field, TextInput } from "../../ui/index.jsx";

const WHO = ["owner", "group", "others"];
const WHAT = ["read", "write", "exec"];

export function ChmodDialog({ hostId, entries, close }) {
  const first = modeOfPermissions(entries[0]?.permissions) ?? 0o644;
  const [mode, setMode] = useState(first);
  const [octal, setOctal] = useState(first.toString(8).padStart(3, "0"));
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const flip = (bit) => {
    const next = mode ^ bit;
    setMode(next);
    setOctal(next.toString(8).padStart(3, "0"));
  };
  const typed = (text) => {
    setOctal(text);
    const m = parseOctalMode(text);
    if (m !== null) setMode(m);
  };
  const apply = async () => {
    if (parseOctalMode(octal) === null) return setError({ code: "", detail: t("files.chmod_bad") });
    setBusy(true);
    try {
      await chmodEntries(hostId, entries.map((e) => e.path), mode);
      close(true);
    } catch (err) {
      setBusy(false);
      setError(err);
      toastError(err, t("files.chmod_failed"));
    }
  };
  return (
    <Dialog
      title={entries.length === 1 ? t("files.chmod_title_one", { name: entries[0].name }) : t("files.chmod_title_many", { count: entries.length })}
      onClose={() => close(false)}
      testId="files-chmod"
      footer={
        <>
          <Button onClick={() => close(false)}>{t("common.cancel")}</Button>
          <Button kind="primary" disabled={busy} onClick={apply} data-testid="files-chmod-ok">
            {t("files.chmod_apply")}
          </Button>
        </>
      }
    >
      <table class="chmod-grid">
        <thead>
          <tr>
            <th />
            {WHAT.map((w) => (
              <th key={w}>{t(`files.perm.${w}`)}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {WHO.map((who, row) => (
            <tr key={who}>
              <th>{t(`files.perm.${who}`)}</th>
              {WHAT.map((what, col) => {
                const bit = 1 << (8 - (row * 3 + col));
                return (
                  <td key={what}>
                    <input type="checkbox" checked={!!(mode & bit)} onChange={() => flip(bit)} data-bit={bit} aria-label={`${t(`files.perm.${who}`)} ${t(`files.perm.${what}`)}`} />
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      <Field label={t("files.chmod_octal")} hint={permissionsOfMode(mode)}>
        <TextInput value={octal} onInput={typed} class="mono" data-testid="files-chmod-octal" />
      </Field>
      <ErrorText error={error} />
    </Dialog>
  );
}
