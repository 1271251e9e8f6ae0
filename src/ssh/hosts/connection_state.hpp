#pragma once
// What the SSH connections of one host look like, as the host's supervisor
// publishes it to the page and to the rest of the backend: one Snapshot per
// host with its two transport slots, its panes, its terminal pool, its running
// forwards and the outcome of the pass that built it.
//
// Each record's JSON form has exactly its members' keys in declaration order;
// optional values are written as null.

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "ssh/hosts/forward_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh::connections {

// One owner slot (terminal or file) of a host.
struct SessionState {
  std::string session_id;  // empty when the slot has no session
  std::string status;      // "connecting", "online", "offline" ("" only in the initial record)
  std::optional<core::AppError> error;

  bool operator==(const SessionState&) const = default;
};

struct PaneState {
  std::string id;
  std::optional<std::string> backend_id;      // the shell channel serving the pane
  std::optional<std::string> ssh_session_id;  // the session that channel runs on
  std::string status;                         // "online", "offline" or "exited"
  std::optional<std::int32_t> exit_code;      // once "exited"
  std::optional<core::AppError> error;

  bool operator==(const PaneState&) const = default;
};

struct PoolSessionState {
  std::string session_id;
  std::uint64_t active_channels = 0;
  std::uint64_t channel_limit = 0;
  bool primary = false;  // the terminal slot's session

  bool operator==(const PoolSessionState&) const = default;
};

// One forward, running or failed to start (also the reply of
// connection_forward_start and the item of the forward lists).
struct ForwardInfo {
  std::string id;
  std::string session_id;
  ForwardKind kind = ForwardKind::Local;
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string target_host;
  std::string target_port;  // decimal text
  std::uint16_t actual_port = 0;
  bool active = false;
  // Why the forward does not run, for one that failed to start.
  std::optional<core::AppError> error;

  bool operator==(const ForwardInfo&) const = default;
};

// One failed item of a pass.
struct Failure {
  std::string kind;  // "terminal", "sftp" or "tunnel"
  std::optional<std::string> name;
  core::AppError error;

  bool operator==(const Failure&) const = default;
};

struct ReconnectResult {
  std::uint64_t terminal_requested = 0;
  std::uint64_t terminal_restored = 0;
  std::uint64_t sftp_requested = 0;
  std::uint64_t sftp_restored = 0;
  std::uint64_t tunnels_requested = 0;
  std::uint64_t tunnels_restored = 0;
  std::uint64_t transfers_interrupted = 0;
  std::vector<Failure> failures;

  bool operator==(const ReconnectResult&) const = default;
};

struct Snapshot {
  std::string host_id;
  std::uint64_t generation = 0;  // the entry generation this state answers
  std::uint64_t revision = 0;    // publish counter of the host
  std::uint64_t request = 0;     // the request counter the pass worked from
  SessionState terminal;
  SessionState file;
  std::vector<PaneState> panes;
  std::vector<PoolSessionState> terminal_pool;
  std::vector<ForwardInfo> forwards;
  bool settled = false;
  bool automatic = false;
  std::uint32_t attempt = 0;
  bool removed = false;
  ReconnectResult result;

  bool operator==(const Snapshot&) const = default;
};

core::Json to_json(const SessionState& s);
core::Json to_json(const PaneState& p);
core::Json to_json(const PoolSessionState& p);
core::Json to_json(const ForwardInfo& f);
core::Json to_json(const Failure& f);
core::Json to_json(const ReconnectResult& r);
core::Json to_json(const Snapshot& s);

// The compact JSON text of a Snapshot (the event payload and command replies).
std::string to_json_text(const Snapshot& s);

// A slot with no session ("offline"), or one holding `session_id` ("online").
SessionState offline_session_state(std::optional<std::string> session_id = std::nullopt);

// The failure of a pane or a forward while the host's terminal slot has no
// session and no error of its own: ssh.connect_failed_or_timeout saying so.
core::AppError no_terminal_session_error();

// From panes, the backend id of the first one on `session_id` that has a
// channel and has not exited.
std::optional<std::string> find_live_pane_backend(const std::vector<PaneState>& panes, std::string_view session_id);

}  // namespace pallex::ssh::connections
