#pragma once
// What a rule keeps of its remote side between runs while it watches it: the
// session it belongs to, the running agent, the tree as of the last full scan
// (kept current by incremental rescans), the paths the rule itself wrote
// remotely since the last poll, and why the next full scan happens. The rule
// manager holds it between runs; a run takes it out and drives it without a
// lock, so one run at a time uses it.

#include "sync/run/kept_scan.hpp"
#include "sync/watch/watch_helper.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pallex::sync {

// Why the next full scan happens, when something other than the driver decided it.
inline constexpr std::string_view kTransportChangedReason = "transport_changed";
inline constexpr std::string_view kSyncWriteBudgetReason = "sync_write_budget";

struct RemoteWatchState {
  using Clock = std::chrono::steady_clock;

  // The SSH session the state belongs to.
  std::optional<std::string> session_id;
  std::optional<WatchHelperSession> agent;
  // No agent is started before this (set after a failed start or poll).
  std::optional<Clock::time_point> restart_deadline;
  // The remote tree as of the last full scan made while an agent ran.
  KeptScan cache;
  // Remote paths the rule's own runs wrote since the last poll (at most
  // kRemoteOwnWritesMaxPaths): rescanned with the next poll's changes.
  std::set<std::string> own_writes;
  // The reason to give the next full scan.
  std::optional<std::string> pending_reason;
};

// Ties the state to `session_id`. The same session: false, nothing changes.
// Otherwise the state follows the new one (or none): the agent, the cache,
// the own writes and the restart deadline go, and a state that had a session
// before notes kTransportChangedReason for its next full scan. True.
bool reset_remote_watch(RemoteWatchState& state, const std::optional<std::string>& session_id);

}  // namespace pallex::sync
