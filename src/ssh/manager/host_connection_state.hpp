#pragma once
// A host's live connections as its supervisor keeps them: the sessions of the
// terminal pool and of the file slot, the panes opened on them, the forwards
// started by earlier passes. Created empty with the supervisor and touched only
// by its task (the reconcile pass and the cleanups run inside it), so it needs
// no lock.
//
// Invariant: every pool entry and both slot session ids name keys of
// `sessions`; a session joins them together (when it is built) and leaves them
// together (cleanup_ended_session).

#include "ssh/hosts/connection_state.hpp"
#include "ssh/session/ssh_session.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

using connections::PaneState;

// One session of the terminal pool.
struct PoolEntry {
  std::string session_id;
  // Since when the session carries no channel; none while it is in use or is the primary.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  // How many pane channels the session may carry; only ever lowered.
  std::uint64_t channel_limit = 0;
};

struct HostConnectionState {
  // The lowest channel count per session the server was seen to accept; none
  // until a capacity refusal.
  std::optional<std::uint64_t> learned_channel_limit;
  // The terminal pool in the order its sessions were opened.
  std::vector<PoolEntry> pool;
  // The terminal slot's session: the pool's primary.
  std::optional<std::string> terminal_session_id;
  std::optional<std::string> file_session_id;
  // Panes opened on this host ("online" or "exited"), by pane id.
  std::map<std::string, PaneState> panes;
  // Forwards started by earlier passes: forward key -> forward id.
  std::map<std::string, std::string> running_forwards;
  // The port each started forward really got, so it comes back on the same one.
  std::map<std::string, std::uint16_t> remembered_ports;
  // Every session the host owns: the file slot's and all pool sessions. A
  // session may be null in tests that fake the session layer.
  std::map<std::string, std::shared_ptr<SshSession>> sessions;
  // The wanted-state generation the state belongs to.
  std::uint64_t generation = 0;
  // Transfers put on hold because their session ended (a running total).
  std::uint64_t transfers_interrupted = 0;
  // The pass cleaned up a session that had ended by itself.
  bool automatic = false;
  // Panes whose shell started within the settle time (pane_start_settle): pane id -> when.
  std::map<std::string, std::chrono::steady_clock::time_point> fresh_panes;
  // Panes whose session ended by itself within the settle time of their shell's
  // start: the next pass reports each as failed with this error (the back-off
  // then paces the next try) instead of opening it again at once.
  std::map<std::string, core::AppError> pane_failures;

  // The pool entry of a session, or null.
  PoolEntry* pool_entry(const std::string& session_id);
};

}  // namespace pallex::ssh
