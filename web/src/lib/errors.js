// Failures as the user reads them: a sentence in the page's language, with
// the backend's code and detail kept for "details" — never a raw
// "error.fallback: …" line.
import { hasText, t } from "../i18n/index.js";

// Known phrases of the argument reader and of fallback details, mapped to a sentence.
const DETAIL_HINTS = [
  [/not available yet/, "error.hint.not_built"],
  // The sync engine's refusals.
  [/^invalid sync rule;/, "error.hint.sync_rule_invalid"],
  [/^enabled sync rules cannot use overlapping roots/, "error.hint.sync_overlap"],
  [/^at most 100 sync rules/, "error.hint.sync_too_many"],
  [/^pause the rule and wait/, "error.hint.sync_running"],
  [/^enable the rule before scanning/, "error.hint.sync_enable_first"],
  [/^comparison expired; compare again/, "error.hint.sync_expired"],
  [/^resolve type conflicts before syncing/, "error.hint.sync_blocked"],
  [/^directories changed since comparison|^path changed during sync/, "error.hint.sync_changed"],
  [/^sync root (must be|changed)/, "error.hint.sync_root"],
  [/^too many or overly long exclusion patterns/, "error.hint.sync_excludes"],
  [/^waiting for a recovered or paused rule transfer/, "error.hint.sync_transfer_waiting"],
  [/^sync transfer is incomplete/, "error.hint.sync_incomplete"],
  [/^conflict: both sides changed/, "error.hint.sync_conflict"],
  [/the stream ended|ssh transport closed/, "error.hint.connection_lost"],
  [/Authentication failed|auth(entication)? (failed|denied)|Access denied|permission denied \(publickey|all authentication/i, "error.hint.auth"],
  [/Connection refused/i, "error.hint.refused"],
  [/timed? ?out/i, "error.hint.timeout"],
  [/No such file|not found/i, "error.hint.missing"],
  [/address already in use|bind .* failed/i, "error.hint.bind"],
  [/passphrase|decrypt/i, "error.hint.passphrase"],
  [/No space left on device|disk full/i, "error.hint.no_space"],
  [/already exists|File exists/i, "error.hint.exists"],
  [/Permission denied|permission_denied|Operation not permitted/i, "error.hint.permission"],
];

// {code, detail, message}: `message` is the sentence to show.
export function describeError(err) {
  if (err === undefined || err === null) return { code: "", detail: "", message: t("error.unknown") };
  if (typeof err === "string") {
    const m = /^([a-z_]+\.[a-z_]+)(?::\s*(.*))?$/s.exec(err);
    if (m) return describeError({ code: m[1], detail: m[2] ?? "" });
    return { code: "", detail: err, message: sentenceForDetail(err) ?? t("error.unknown_detail") };
  }
  if (err instanceof Error) return { code: "", detail: err.message, message: t("error.page") };
  const code = typeof err.code === "string" ? err.code : "";
  const detail = typeof err.detail === "string" ? err.detail : err.detail == null ? "" : JSON.stringify(err.detail);
  let message;
  if (code === "error.fallback" || !code) message = sentenceForDetail(detail) ?? t("error.unknown_detail");
  else if (hasText(`error.${code}`)) message = t(`error.${code}`);
  else message = sentenceForDetail(detail) ?? t("error.unknown_detail");
  return { code, detail, message };
}

function sentenceForDetail(detail) {
  for (const [pattern, key] of DETAIL_HINTS) if (pattern.test(detail)) return t(key);
  return null;
}

// The sentence, or the failure's own words when no sentence fits them (a
// list row has no room for "details").
export function errorWords(err) {
  const d = describeError(err);
  return d.message === t("error.unknown_detail") && d.detail ? d.detail : d.message;
}

// One line: the sentence, then the code in brackets (for status lines).
export function errorLine(err) {
  const d = describeError(err);
  return d.code ? `${d.message}（${d.code}）` : d.message;
}

// A rule's result that is a conflict: the backend reports it as a failed path
// whose message says so; the user reads it as a conflict, not a failure.
export function isSyncConflict(result) {
  return result?.outcome === "failed" && typeof result.message === "string" && result.message.startsWith("conflict: ");
}
