import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describeError, errorDetail, errorWords } from "../src/lib/errors.js";
import { initSystemNote } from "../src/stores/tools.js";
import { t, texts } from "../src/i18n/index.js";

test("a failure reads as a sentence, its code and detail kept apart", () => {
  const known = describeError({ code: "ssh.password_missing_in_vault" });
  assert.equal(known.code, "ssh.password_missing_in_vault");
  assert.match(known.message, /密码/);
  const fallback = describeError({ code: "error.fallback", detail: "command `x` is not available yet" });
  assert.equal(fallback.message, t("error.hint.not_built"));
  assert.equal(fallback.detail, "command `x` is not available yet");
  const refused = describeError({ code: "ssh.some_new_code", detail: "connect: Connection refused" });
  assert.equal(refused.message, t("error.hint.refused"));
  // A text in the "code: detail" form (as the bridge may pass on) is split.
  const text = describeError("ssh.host_key_rejected: by the user");
  assert.equal(text.code, "ssh.host_key_rejected");
  assert.equal(text.detail, "by the user");
  for (const err of [null, undefined, "", "plain words", new Error("boom"), { code: "error.fallback", detail: "" }, { detail: { nested: 1 } }]) {
    const d = describeError(err);
    assert.ok(d.message && !d.message.includes("error.fallback"), JSON.stringify(err));
  }
  // The details are the system's own text: never the code before it.
  assert.equal(errorDetail("error.fallback: bind 127.0.0.1:8080 failed: Address already in use"), "bind 127.0.0.1:8080 failed: Address already in use");
  assert.equal(errorDetail({ code: "ssh.host_key_rejected" }), "");
  // Where no sentence fits, a row shows the failure's own words, never the empty "it failed".
  assert.equal(errorWords("error.fallback: write /l/x: Input/output error"), "write /l/x: Input/output error");
  assert.equal(errorWords("error.fallback: write /l/x: No space left on device"), t("error.hint.no_space"));
  assert.equal(errorWords({ code: "ssh.password_missing_in_vault" }), known.message);
});

test("texts fill their placeholders and leave unknown ones", () => {
  assert.equal(t("status.hosts", { online: 1, total: 3 }), "主机 1/3 在线");
  assert.equal(t("status.hosts", { online: 1 }), "主机 1/{total} 在线");
  assert.equal(t("no.such.key"), "no.such.key");
});

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(js|jsx)$/.test(name) ? [path] : [];
  });
}

test("every text the page names is in the table", () => {
  const src = new URL("../src", import.meta.url).pathname;
  const missing = [];
  for (const file of sources(src)) {
    const code = readFileSync(file, "utf8");
    for (const m of code.matchAll(/\bt\("([\w.]+)"/g)) if (!(m[1] in texts)) missing.push(`${m[1]} (${file})`);
    // Keys given to fields and hints as plain strings.
    for (const m of code.matchAll(/"((?:host|forward)\.error\.\w+|error\.hint\.\w+|quick\.bad_target)"/g)) if (!(m[1] in texts)) missing.push(m[1]);
  }
  // Keys built from a value: every value the page uses.
  const built = [
    ...["online", "connecting", "offline", "error"].map((s) => `state.${s}`),
    ...["connecting", "authenticating", "established"].map((s) => `progress.${s}`),
    ...["dark", "light", "midnight", "sepia"].map((s) => `theme.${s}`),
    ...["local", "remote", "dynamic"].map((s) => `forward.kind.${s}`),
    ...["key", "password", "agent"].map((s) => `host.auth_${s}`),
    ...["plain", "timestamped", "cast"].flatMap((s) => [`recording.format.${s}`, `settings.recording.format_hint.${s}`]),
    ...["global", "off", "system", "profile"].map((s) => `proxy.mode.${s}`),
    ...["waiting", "paused", "pausing", "resuming", "scanning", "syncing", "watching", "conflict", "error"].map((s) => `sync.status.${s}`),
    ...["new", "mkdir", "changed", "delete", "blocked", "skipped", "unchanged"].map((s) => `sync.action.${s}`),
    ...["both", "upload", "download"].map((s) => `sync.mode.${s}`),
    ...["manual", "local", "remote"].map((s) => `sync.policy.${s}`),
    ...["active", "polling"].map((s) => `sync.watch.${s}`),
    ...["local", "remote"].map((s) => `sync.side.${s}`),
    ...["completed", "failed", "skipped", "cancelled"].map((s) => `transfers.outcome.${s}`),
    ...["initializing", "starting", "running", "degraded", "maintenance", "stopping", "offline", "unknown"].map((s) => `tools.init.state.${s}`),
  ];
  for (const key of built) if (!(key in texts)) missing.push(key);
  assert.deepEqual(missing, []);
});

test("the failures a user meets read as sentences of the page's language", () => {
  const cases = [
    // A direct login is hop 1/1 of its chain, which the sentence does not mention; a chain's hop is named.
    [{ code: "error.fallback", detail: "jump hop 1/1: password authentication failed" }, t("error.hint.auth_password")],
    [{ code: "error.fallback", detail: "jump hop 2/2 (10.0.0.5): key authentication failed (/k/id)" }, t("error.hop", { hop: 2, total: 2, host: "（10.0.0.5）" }) + t("error.hint.auth_key")],
    [{ code: "error.fallback", detail: "jump hop 1/1: ssh-agent has no identities" }, t("error.hint.agent_empty")],
    [{ code: "error.fallback", detail: "ssh connect 127.0.0.1:2222: Connection refused" }, t("error.hint.refused")],
    [{ code: "error.fallback", detail: "bind 127.0.0.1:8080 failed: Address already in use" }, t("error.hint.bind")],
    [{ code: "proc.permission_denied", detail: "" }, t("error.proc.permission_denied")],
    [{ code: "sftp.readdir_failed", detail: "/root: Permission denied" }, t("error.sftp.readdir_failed") + t("error.hint.permission")],
    ["conflict decision", t("error.hint.conflict_skipped")],
  ];
  for (const [err, sentence] of cases) {
    const d = describeError(err);
    assert.equal(d.message, sentence, JSON.stringify(err));
    assert.doesNotMatch(d.message, /[a-z]{4,}/, "no English in the sentence");
  }
  // Every code of the system has a sentence of its own.
  const codes = readFileSync(new URL("../../src/core/app_error.cpp", import.meta.url), "utf8").match(/"[a-z_]+\.[a-z_]+"/g).map((c) => c.slice(1, -1));
  assert.equal(codes.length, 53);
  assert.deepEqual(codes.filter((c) => c !== "error.fallback" && !(`error.${c}` in texts)), []);
  // How services are run, said as a sentence.
  // systemd's state words read in the page's language; one it does not know is kept as the host said it.
  for (const [state, shown] of [["offline", "离线"], ["degraded", "部分服务失败"], ["some-new-state", "some-new-state"]])
    assert.equal(initSystemNote({ backend: "sysv", probe: `systemctl absent or not running (${state}); using service / /etc/init.d` }), t("tools.init.sysv_state", { state: shown }));
  assert.equal(initSystemNote({ backend: "sysv", probe: "systemctl absent or not running (); using service / /etc/init.d" }), t("tools.init.sysv"));
  assert.equal(initSystemNote({ backend: "systemd", probe: "systemctl is-system-running → running" }), t("tools.init.systemd"));
});
