/*
 * Converts a host's Snapshot to JSON by descending through its records, one to_json overload for
 * each, and supplies the standard slot states and the error for a missing terminal session. The
 * Snapshot overload calls those of its slots, lists and result, and to_json_text dumps the whole
 * as text. Nothing here keeps state or takes a lock, so callers must pass records that do not
 * change meanwhile.
 */
#include "ssh/hosts/connection_state.hpp"

namespace pallex::ssh::connections {
namespace {

// Tests presence, not value: an exit code of 0 is written as 0, and only a missing one as null.
template <class T>
core::Json optional_value(const std::optional<T>& v) {
  return v ? core::Json(*v) : core::Json(nullptr);
}

template <class T>
core::Json list(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [], where a default Json
  // would be null.
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

// The nested braces become a JSON object because each inner pair begins with a string; an element
// of another shape would turn the whole into an array.
core::Json to_json(const SessionState& s) {
  return {{"sessionId", s.session_id}, {"status", s.status}, {"error", core::serialize_error_field(s.error)}};
}

core::Json to_json(const PaneState& p) {
  return {{"id", p.id},
          {"backendId", optional_value(p.backend_id)},
          {"sshSessionId", optional_value(p.ssh_session_id)},
          {"status", p.status},
          {"exitCode", optional_value(p.exit_code)},
          {"error", core::serialize_error_field(p.error)}};
}

core::Json to_json(const PoolSessionState& p) {
  return {{"sessionId", p.session_id},
          {"activeChannels", p.active_channels},
          {"channelLimit", p.channel_limit},
          {"primary", p.primary}};
}

core::Json to_json(const ForwardInfo& f) {
  return {{"id", f.id},
          {"sessionId", f.session_id},
          {"kind", forward_kind_text(f.kind)},
          {"bindHost", f.bind_host},
          {"bindPort", f.bind_port},
          {"targetHost", f.target_host},
          {"targetPort", f.target_port},
          {"actualPort", f.actual_port},
          {"active", f.active},
          {"error", core::serialize_error_field(f.error)}};
}

// The error is always present in a Failure, so it is converted directly and not through the helper
// for optional error fields.
core::Json to_json(const Failure& f) {
  return {{"kind", f.kind}, {"name", optional_value(f.name)}, {"error", core::app_error_to_value(f.error)}};
}

core::Json to_json(const ReconnectResult& r) {
  return {{"terminalRequested", r.terminal_requested},
          {"terminalRestored", r.terminal_restored},
          {"sftpRequested", r.sftp_requested},
          {"sftpRestored", r.sftp_restored},
          {"tunnelsRequested", r.tunnels_requested},
          {"tunnelsRestored", r.tunnels_restored},
          {"transfersInterrupted", r.transfers_interrupted},
          {"failures", list(r.failures)}};
}

core::Json to_json(const Snapshot& s) {
  return {{"hostId", s.host_id},
          {"generation", s.generation},
          {"revision", s.revision},
          {"request", s.request},
          {"terminal", to_json(s.terminal)},
          {"file", to_json(s.file)},
          {"panes", list(s.panes)},
          {"terminalPool", list(s.terminal_pool)},
          {"forwards", list(s.forwards)},
          {"settled", s.settled},
          {"automatic", s.automatic},
          {"attempt", s.attempt},
          {"removed", s.removed},
          {"result", to_json(s.result)}};
}

std::string to_json_text(const Snapshot& s) { return core::dump_json(to_json(s)); }

// Despite the name, a given id produces an online slot; both forms clear the error.
SessionState offline_session_state(std::optional<std::string> session_id) {
  if (session_id) return SessionState{std::move(*session_id), "online", std::nullopt};
  return SessionState{"", "offline", std::nullopt};
}

core::AppError no_terminal_session_error() {
  return core::AppError(core::AppErrorCode::SshConnectFailedOrTimeout, "the host's terminal connection is not up");
}

// An empty ssh_session_id never equals the given one. With an exited pane, one without a channel
// and one on channel "c3", all on the same session, the result is "c3".
std::optional<std::string> find_live_pane_backend(const std::vector<PaneState>& panes, std::string_view session_id) {
  for (const auto& p : panes) {
    if (p.ssh_session_id == session_id && p.status != "exited" && p.backend_id) return p.backend_id;
  }
  return std::nullopt;
}

}  // namespace pallex::ssh::connections
