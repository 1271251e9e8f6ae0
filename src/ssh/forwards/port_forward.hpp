#pragma once
// Starting and stopping one port forward on an SSH session, and the list of
// running forwards as the page sees them.
//
// A local or dynamic forward listens here at the bind host and port exactly as
// given (a name is resolved and its first address that binds is used); a
// dynamic forward bound to an address other than loopback is logged as open to
// the network. A remote forward asks the server to listen; asked for port 0,
// it sends 0 and takes the port the server chose.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/connection_state.hpp"
#include "ssh/hosts/forward_spec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

// Starts `spec` on the session and registers it (ForwardRegistry, and the
// session's table by where it listens). The new forward's id, or: the session
// lookup's failure; "bind <host>:<port> failed: <error>"; "local_addr failed:
// <error>"; "lock_online_handle failed: error.fallback: ssh transport closed"
// (the session is closed then); "tcpip_forward failed: <why>"; "tcpip_forward
// timed out: remote port <host>:<port> may be in use, or sshd did not reply";
// "sshd returned invalid remote port: <P>".
core::Task<core::Result<std::string>> start_port_forward(std::string session_id, ForwardSpec spec);

// Registers a forward of the session that could not start, with its error:
// listed (inactive) until it is stopped or its session ends. Its id, or
// nothing when the session is gone or closing.
struct FailedStart {
  core::AppError error;
  bool permanent = false;
  std::uint64_t ask = 0;
};
std::optional<std::string> register_failed_forward(const std::string& session_id, ForwardSpec spec, FailedStart failed);

// Stops a forward: out of the registry, its stop flag set and its listener
// woken, out of its session's table, a remote one cancelled on the server
// (result ignored); then waits about half a second at most for its listener to
// end (one that never started is only dropped). "port forward not found: <id>"
// when it is not registered.
core::Task<core::Result<void>> stop_port_forward(std::string session_id, std::string forward_id);

// One ForwardInfo per registered forward (a failed one with its error), only
// those of `session_id` when given.
std::vector<connections::ForwardInfo> list_forward_infos(const std::optional<std::string>& session_id);

}  // namespace pallex::ssh
