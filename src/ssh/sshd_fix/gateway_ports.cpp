#include "ssh/sshd_fix/gateway_ports.hpp"

#include "core/async/async_mutex.hpp"
#include "core/keyed_map.hpp"
#include "core/text.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/session_registry.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace pallex::ssh {
namespace {

// ---- remote scripts; $SUDO is the privilege prefix: "" for root, "sudo -n" for sudo ----

constexpr const char* kDropInFile = "/etc/ssh/sshd_config.d/pallex-gatewayports.conf";
constexpr const char* kSshdConfig = "/etc/ssh/sshd_config";

constexpr const char* kSettingsProbe =
    "if command -v sshd >/dev/null 2>&1; then sshd -T 2>/dev/null | grep -iE "
    "'^(gatewayports|allowtcpforwarding)([[:space:]]|$)'; else grep -hiE "
    "'^(gatewayports|allowtcpforwarding)([[:space:]]|$)' /etc/ssh/sshd_config /etc/ssh/sshd_config.d/*.conf "
    "2>/dev/null; fi";

constexpr const char* kPrivilegeProbe =
    "if [ \"$(id -u 2>/dev/null)\" = 0 ]; then echo \"__priv=root\"; elif command -v sudo >/dev/null 2>&1 && "
    "sudo -n true 2>/dev/null; then echo \"__priv=sudo\"; else echo \"__priv=none\"; fi";

constexpr const char* kPlanProbe =
    "if [ -d /etc/ssh/sshd_config.d ] && grep -qE '^[[:space:]]*Include[[:space:]]+/etc/ssh/sshd_config\\.d/' "
    "/etc/ssh/sshd_config 2>/dev/null; then echo PLAN=dropin; else echo PLAN=inline; fi";

// The privilege prefix is one of two fixed texts; every script that needs it starts by naming it.
std::string with_sudo(std::string_view s, std::string_view body) {
  return "SUDO='" + std::string(s) + "'\n" + std::string(body);
}

// The drop-in file, keeping this run's copy of an earlier one for the rollback.
constexpr std::string_view kDropInWrite = R"(F=/etc/ssh/sshd_config.d/pallex-gatewayports.conf
$SUDO rm -f "$F.pallex.prev"
if [ -e "$F" ]; then $SUDO cp -p "$F" "$F.pallex.prev" || exit 1; fi
if $SUDO tee "$F" >/dev/null <<'EOF'
# Managed by Pallex. Sets GatewayPorts so -R tunnel binds honour the client-requested host.
GatewayPorts clientspecified
EOF
then $SUDO chmod 644 "$F" && echo OK; fi
)";

constexpr std::string_view kDropInRollback = R"(F=/etc/ssh/sshd_config.d/pallex-gatewayports.conf
if [ -e "$F.pallex.prev" ]; then $SUDO cp -f "$F.pallex.prev" "$F" && $SUDO rm -f "$F.pallex.prev"; else $SUDO rm -f "$F"; fi
)";

// The inline edit. The first backup ever made stays ("$CFG.pallex.bak"); this
// run's rollback copy is "$CFG.pallex.prev". Only the global section (before
// the first Match line) is changed: its GatewayPorts lines are replaced, or,
// without one, the setting goes right before the first Match block (or at the
// end when there is none), so no Match block gains or loses a line.
constexpr std::string_view kInlineEdit = R"(set -e
CFG=/etc/ssh/sshd_config
MATCH='^[[:space:]]*Match[[:space:]]'
GW='^[[:space:]]*GatewayPorts[[:space:]]'
[ -e "$CFG.pallex.bak" ] || $SUDO cp -p "$CFG" "$CFG.pallex.bak"
$SUDO cp -p "$CFG" "$CFG.pallex.prev"
if $SUDO sed -n -E "/$MATCH/Iq; /$GW/Ip" "$CFG" | grep -q .; then
  $SUDO sed -i -E "/$MATCH/I,\$!s/$GW.*/GatewayPorts clientspecified/I" "$CFG"
elif $SUDO grep -qiE "$MATCH" "$CFG"; then
  $SUDO sed -i -E "0,/$MATCH/I{/$MATCH/I{i\\
# Added by Pallex so -R tunnel binds honour the client-requested host.\\
GatewayPorts clientspecified
}}" "$CFG"
else
  printf '\n# Added by Pallex so -R tunnel binds honour the client-requested host.\nGatewayPorts clientspecified\n' | $SUDO tee -a "$CFG" >/dev/null
fi
echo OK
)";

constexpr std::string_view kInlineRollback = R"(CFG=/etc/ssh/sshd_config
$SUDO cp -f "$CFG.pallex.prev" "$CFG" && $SUDO rm -f "$CFG.pallex.prev"
)";

constexpr std::string_view kValidate = R"($SUDO sshd -t 2>&1; echo "__rc=$?"
)";

constexpr std::string_view kEffectiveSetting = R"($SUDO sshd -T 2>/dev/null | grep -iE '^gatewayports[[:space:]]'
)";

constexpr std::string_view kReload =
    R"(if command -v systemctl >/dev/null 2>&1 && $SUDO systemctl reload ssh 2>/dev/null; then echo VIA=systemctl; elif command -v systemctl >/dev/null 2>&1 && $SUDO systemctl reload sshd 2>/dev/null; then echo VIA=systemctl; elif PID=$($SUDO cat /var/run/sshd.pid 2>/dev/null || $SUDO pgrep -o sshd 2>/dev/null) && [ -n "$PID" ] && $SUDO kill -HUP "$PID"; then echo VIA=hup; else echo VIA=none; fi
)";

constexpr std::uint64_t kSettingsProbeSecs = 15;
constexpr std::uint64_t kPrivilegeProbeSecs = 5;
constexpr std::uint64_t kPlanProbeSecs = 5;
constexpr std::uint64_t kDropInWriteSecs = 10;
constexpr std::uint64_t kInlineEditSecs = 15;
constexpr std::uint64_t kValidateSecs = 15;
constexpr std::uint64_t kRollbackSecs = 5;
constexpr std::uint64_t kReloadSecs = 15;
constexpr std::size_t kProbeErrorChars = 400;

// ---- output helpers ----

// The lines of command output, each without its surrounding white space.
std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto line : core::output_lines(text)) out.push_back(core::trimmed(line));
  return out;
}

bool has_line(std::string_view text, std::string_view line) {
  const auto lines = trimmed_lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The rest of the first line that begins with `prefix`.
std::optional<std::string> value_after(std::string_view text, std::string_view prefix) {
  for (const auto& line : trimmed_lines(text))
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return std::nullopt;
}

// Two fixes on the same server (host and port of the session's target) run one after the other.
std::shared_ptr<core::async::AsyncMutex> fix_lock_for(const SshSession& session) {
  // Never destroyed: a task may still ask for a lock while the process exits.
  static auto* locks = new core::KeyedMap<std::shared_ptr<core::async::AsyncMutex>>();
  const auto key = session.target()->host() + ":" + std::to_string(session.target()->port());
  locks->try_insert(key, std::make_shared<core::async::AsyncMutex>());
  return *locks->get(key);
}

core::Task<core::Result<ExecResult>> run(std::shared_ptr<SshSession> session, std::string script,
                                         std::uint64_t limit_secs) {
  auto job = exec_with_timeout(std::move(session), std::move(script), limit_secs);
  co_return co_await std::move(job);
}

}  // namespace

core::Json RemoteForwardProbe::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
  core::Json j = core::Json::object();
  j["sshdTSucceeded"] = sshd_t_succeeded;
  j["sshdTError"] = text_or_null(sshd_t_error);
  j["gatewayPorts"] = text_or_null(gateway_ports);
  j["allowTcpForwarding"] = text_or_null(allow_tcp_forwarding);
  j["bindHost"] = bind_host;
  j["bindHostSupported"] = bind_host_supported;
  j["limitationMessage"] = limitation_message;
  j["canAutoFix"] = can_auto_fix;
  return j;
}

core::Json RemoteForwardFixResult::to_json() const {
  core::Json j = core::Json::object();
  j["writtenTo"] = written_to;
  j["reloadedVia"] = reloaded_via;
  return j;
}

SshdForwardSettings parse_sshd_forward_settings(std::string_view output) {
  SshdForwardSettings s;
  for (const auto& raw : trimmed_lines(output)) {
    std::istringstream words(core::ascii_lower(raw));
    std::string key, value;
    if (!(words >> key >> value)) continue;
    if (key.starts_with("gatewayports")) {
      s.gateway_ports = value;
      s.found = true;
    } else if (key.starts_with("allowtcpforwarding")) {
      s.allow_tcp_forwarding = value;
      s.found = true;
    }
  }
  return s;
}

BindHostVerdict classify_remote_bind_host(std::string_view bind_host, const SshdForwardSettings& settings) {
  static constexpr std::string_view kHonoured = "Server will honour the requested bind host.";
  const auto b = core::ascii_lower(core::trim_ws(bind_host));
  const bool local = b.empty() || b == "127.0.0.1" || b == "127.0.0.0" || b == "localhost" || b == "::1" || b == "::";
  if (local) {
    const auto& a = settings.allow_tcp_forwarding;
    if (!a || *a == "yes" || *a == "all") return {true, std::string(kHonoured)};
    return {false, "Server has AllowTcpForwarding=" + *a + "; remote binds to loopback will be rejected."};
  }
  const auto& g = settings.gateway_ports;
  if (g && (*g == "yes" || *g == "clientspecified")) return {true, std::string(kHonoured)};
  return {false, "Server GatewayPorts=" + g.value_or("no") + "; remote binds to " + std::string(bind_host) +
                     " will silently fall back to 127.0.0.1."};
}

std::optional<std::string> probe_error_text(int exit_code, std::string_view out, std::string_view err) {
  if (exit_code == 0 || !core::trimmed(out).empty()) return std::nullopt;
  auto text = core::trimmed(err);
  if (text.empty()) return std::nullopt;
  // Characters, not bytes: the cut never splits a UTF-8 sequence.
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == kProbeErrorChars) break;
  return text.substr(0, i);
}

core::Task<core::Result<RemoteForwardProbe>> probe_remote_forward(std::string session_id, std::string bind_host) {
  auto found = lookup_ssh_session(session_id);
  if (!found) co_return std::move(found).error();
  auto session = std::move(*found);

  auto settings_run = co_await run(session, kSettingsProbe, kSettingsProbeSecs);
  if (!settings_run) co_return std::move(settings_run).error();
  const auto settings = parse_sshd_forward_settings(settings_run->stdout_text);
  const auto verdict = classify_remote_bind_host(bind_host, settings);

  auto privilege_run = co_await run(session, kPrivilegeProbe, kPrivilegeProbeSecs);
  if (!privilege_run) co_return std::move(privilege_run).error();

  RemoteForwardProbe probe;
  probe.sshd_t_succeeded = settings.found;
  probe.sshd_t_error = probe_error_text(settings_run->exit_code, settings_run->stdout_text, settings_run->stderr_text);
  probe.gateway_ports = settings.gateway_ports;
  probe.allow_tcp_forwarding = settings.allow_tcp_forwarding;
  probe.bind_host = std::move(bind_host);
  probe.bind_host_supported = verdict.supported;
  probe.limitation_message = verdict.message;
  probe.can_auto_fix =
      has_line(privilege_run->stdout_text, "__priv=root") || has_line(privilege_run->stdout_text, "__priv=sudo");
  co_return probe;
}

core::Task<core::Result<RemoteForwardFixResult>> apply_remote_forward_config(std::string session_id) {
  auto found = lookup_ssh_session(session_id);
  if (!found) co_return std::move(found).error();
  auto session = std::move(*found);
  auto lock = fix_lock_for(*session);
  auto guard = co_await lock->lock();
  if (!guard) co_return core::fail("cancelled");

  auto privilege_run = co_await run(session, kPrivilegeProbe, kPrivilegeProbeSecs);
  if (!privilege_run) co_return std::move(privilege_run).error();
  std::string s;
  if (has_line(privilege_run->stdout_text, "__priv=root"))
    s = "";
  else if (has_line(privilege_run->stdout_text, "__priv=sudo"))
    s = "sudo -n";
  else
    co_return core::fail("Remote user is not root and does not have passwordless sudo; cannot auto-fix GatewayPorts.");

  auto plan_run = co_await run(session, kPlanProbe, kPlanProbeSecs);
  if (!plan_run) co_return std::move(plan_run).error();
  const bool drop_in = value_after(plan_run->stdout_text, "PLAN=").value_or("inline") == "dropin";

  RemoteForwardFixResult result;
  if (drop_in) {
    auto write = co_await run(session, with_sudo(s, kDropInWrite), kDropInWriteSecs);
    if (!write) co_return std::move(write).error();
    if (write->stdout_text.find("OK") == std::string::npos)
      co_return core::fail(std::string("failed to write ") + kDropInFile + ": " + core::trimmed(write->stderr_text));
    result.written_to = kDropInFile;
  } else {
    auto edit = co_await run(session, with_sudo(s, kInlineEdit), kInlineEditSecs);
    if (!edit) co_return std::move(edit).error();
    if (edit->stdout_text.find("OK") == std::string::npos)
      co_return core::fail(std::string("failed to edit ") + kSshdConfig + ": " + core::trimmed(edit->stderr_text));
    result.written_to = kSshdConfig;
  }
  const std::string rollback = with_sudo(s, drop_in ? kDropInRollback : kInlineRollback);

  auto validation = co_await run(session, with_sudo(s, kValidate), kValidateSecs);
  if (!validation) co_return std::move(validation).error();
  if (!has_line(validation->stdout_text, "__rc=0")) {
    auto undo = co_await run(session, rollback, kRollbackSecs);
    (void)undo;
    co_return core::fail("remote sshd rejected the new config; rolled back. validator output: " +
                         core::trimmed(validation->stdout_text));
  }

  // The server's own word on the setting in effect is the only proof of
  // success: an earlier file or line that sets it otherwise wins in sshd.
  auto effective = co_await run(session, with_sudo(s, kEffectiveSetting), kValidateSecs);
  if (!effective) co_return std::move(effective).error();
  const auto now = parse_sshd_forward_settings(effective->stdout_text).gateway_ports;
  if (now != "clientspecified") {
    auto undo = co_await run(session, rollback, kRollbackSecs);
    (void)undo;
    co_return core::fail("sshd -T reports GatewayPorts " + now.value_or("(nothing)") +
                         " after the change, not clientspecified; rolled back");
  }
  const std::string prev = std::string(drop_in ? kDropInFile : kSshdConfig) + ".pallex.prev";
  auto tidy = co_await run(session, with_sudo(s, "$SUDO rm -f '" + prev + "'\n"), kRollbackSecs);
  (void)tidy;

  auto reload = co_await run(session, with_sudo(s, kReload), kReloadSecs);
  if (!reload) co_return std::move(reload).error();
  result.reloaded_via = value_after(reload->stdout_text, "VIA=").value_or("none");
  co_return result;
}

}  // namespace pallex::ssh
