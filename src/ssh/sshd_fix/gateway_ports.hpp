#pragma once
// What the SSH server will do with the bind host of a remote forward, and the
// fix that makes it honour the host the client asks for: GatewayPorts set to
// clientspecified, through a drop-in file when sshd_config includes
// sshd_config.d, else by editing sshd_config. Both work through fixed remote
// shell scripts on an existing session; no value from the page reaches a
// remote shell.
//
// The fix is careful with the server: it keeps the first backup of
// sshd_config it ever made, touches no Match block, keeps a copy of what it
// changes for this run's rollback, validates with `sshd -t`, and reports
// success only when `sshd -T` shows GatewayPorts clientspecified in effect;
// anything else is rolled back. Two fixes on the same server never interleave.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

struct RemoteForwardProbe {
  bool sshd_t_succeeded = false;
  std::optional<std::string> sshd_t_error;
  std::optional<std::string> gateway_ports;         // lower case
  std::optional<std::string> allow_tcp_forwarding;  // lower case
  std::string bind_host;
  bool bind_host_supported = false;
  std::string limitation_message;
  bool can_auto_fix = false;

  // {sshdTSucceeded, sshdTError, gatewayPorts, allowTcpForwarding, bindHost,
  //  bindHostSupported, limitationMessage, canAutoFix}
  core::Json to_json() const;
};

struct RemoteForwardFixResult {
  std::string written_to;
  std::string reloaded_via;
  core::Json to_json() const;  // {writtenTo, reloadedVia}
};

// ---- the parts that read remote output (pure) ----

struct SshdForwardSettings {
  bool found = false;  // a line named either setting
  std::optional<std::string> gateway_ports;
  std::optional<std::string> allow_tcp_forwarding;
};
// Lines "gatewayports <v>" / "allowtcpforwarding <v>", any case; a later line wins.
SshdForwardSettings parse_sshd_forward_settings(std::string_view output);

// Whether the server honours `bind_host` for a remote forward, and the message to show.
struct BindHostVerdict {
  bool supported = false;
  std::string message;
};
BindHostVerdict classify_remote_bind_host(std::string_view bind_host, const SshdForwardSettings& settings);

// The probe's error text: the first 400 characters of the trimmed standard
// error when the probe failed and printed nothing else; none otherwise.
std::optional<std::string> probe_error_text(int exit_code, std::string_view out, std::string_view err);

// ---- the commands' work on a registered session ----

core::Task<core::Result<RemoteForwardProbe>> probe_remote_forward(std::string session_id, std::string bind_host);
core::Task<core::Result<RemoteForwardFixResult>> apply_remote_forward_config(std::string session_id);

}  // namespace pallex::ssh
