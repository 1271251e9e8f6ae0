// Failures as the user reads them: a sentence in the page's language, with
// the system's own text (the detail, without the code before it) kept for
// "details" — never a raw "error.fallback: …" line.
import { hasText, t } from "../i18n/index.js";

// Known phrases of the argument reader and of fallback details, mapped to a sentence.
const DETAIL_HINTS = [
  [/not available yet/, "error.hint.not_built"],
  // The sync engine's refusals.
  [/^invalid sync rule; intervalSeconds/, "error.hint.sync_rule_interval"],
  [/^invalid sync rule; excludes/, "error.hint.sync_excludes"],
  [/^invalid sync rule; localPath must be a real folder/, "error.hint.sync_root"],
  [/^invalid sync rule; localPath may not be, hold or lie inside the program's own folder/, "error.hint.sync_rule_own_folder"],
  [/^invalid sync rule;/, "error.hint.sync_rule_invalid"],
  [/^enabled sync rules cannot use overlapping roots/, "error.hint.sync_overlap"],
  [/^at most 100 sync rules/, "error.hint.sync_too_many"],
  [/^pause the rule and wait/, "error.hint.sync_running"],
  [/^enable the rule before scanning/, "error.hint.sync_enable_first"],
  [/^comparison expired; compare again/, "error.hint.sync_expired"],
  [/^directories changed since comparison|^path changed during sync/, "error.hint.sync_changed"],
  [/^sync root (must be|changed)/, "error.hint.sync_root"],
  [/^too many or overly long exclusion patterns/, "error.hint.sync_excludes"],
  [/^waiting for a recovered or paused rule transfer/, "error.hint.sync_transfer_waiting"],
  [/^sync transfer is incomplete/, "error.hint.sync_incomplete"],
  [/^conflict: both sides changed/, "error.hint.sync_conflict"],
  [/^conflict decision$/, "error.hint.conflict_skipped"],
  [/the stream ended|ssh transport closed/, "error.hint.connection_lost"],
  [/password authentication failed/, "error.hint.auth_password"],
  [/key authentication failed/, "error.hint.auth_key"],
  [/ssh-agent has no identities/, "error.hint.agent_empty"],
  [/agent authentication failed/, "error.hint.auth_agent"],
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

// The label the login of a chain's hop carries ("jump hop 2/3 (bastion): "); a
// host reached directly is hop 1/1, which the sentence does not mention.
const HOP_LABEL = /^jump hop (\d+)\/(\d+)(?: \(([^)]*)\))?: /;

// {code, detail, message}: `message` is the sentence to show, `detail` the
// system's own text for "details".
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
  const hint = sentenceForDetail(detail);
  let message;
  if (code && code !== "error.fallback" && hasText(`error.${code}`)) {
    // A code's sentence says what failed; a hint of its detail says why.
    message = hint && hint !== t(`error.${code}`) ? `${t(`error.${code}`)}${hint}` : t(`error.${code}`);
  } else message = hint ?? t("error.unknown_detail");
  const hop = HOP_LABEL.exec(detail);
  if (hop && Number(hop[2]) > 1) message = t("error.hop", { hop: hop[1], total: hop[2], host: hop[3] ? `（${hop[3]}）` : "" }) + message;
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


// A rule's result that is a conflict: the backend reports it as a failed path
// whose message says so; the user reads it as a conflict, not a failure.
export function isSyncConflict(result) {
  return result?.outcome === "failed" && typeof result.message === "string" && result.message.startsWith("conflict: ");
}

// A failure that says the SSH session a command named is gone (its
// connection dropped): the owner's session is to be asked for again.
export function isSessionGone(err) {
  return /session_not_found|ssh session not found/.test(`${err?.code ?? ""} ${err?.detail ?? ""}`);
}

// The system's own text of a failure, for a hover or a details line: its
// detail without the code before it.
export function errorDetail(err) {
  return describeError(err).detail;
}
