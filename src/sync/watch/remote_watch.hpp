#pragma once
// The remote side of a rule's run while the rule may watch it: poll the
// rule's agent and rescan only what it reports, or scan the whole remote tree
// (starting an agent first when none runs and none failed lately). Every
// doubt about the agent (a reset, a failed or odd reply, a slow one, a failed
// start, a changed session) degrades to a full scan in the same run; only the
// SFTP session, the scan itself, the patterns and a cancel fail the call.
// Each decision is a line of the sync diagnostics log under the run's
// operation id ("remote_scan", "remote_scan_finished", "watch_started",
// "watch_unavailable", "watch_start_failed", "watch_reset",
// "watch_poll_failed", "watch_changes_ignored").
//
// Limits (watch_timing()): a poll and an agent start each end within
// agent_exchange_limit; after a failed start or poll no agent is started for
// agent_restart_backoff; while an agent runs, its cache is replaced by a
// full scan every remote_reconciliation.

#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sync/scan/tree_scan.hpp"
#include "sync/watch/remote_watch_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

// The reasons a full scan gives ("reason" of its "remote_scan" line).
inline constexpr std::string_view kInitialInventoryReason = "initial_inventory";
inline constexpr std::string_view kPollingFallbackReason = "polling_fallback";
inline constexpr std::string_view kWatchDisabledReason = "watch_disabled";
inline constexpr std::string_view kWatchResetReason = "watch_reset";
inline constexpr std::string_view kWatchPollFailedReason = "watch_poll_failed";
inline constexpr std::string_view kPeriodicReconciliationReason = "periodic_reconciliation";
inline constexpr std::string_view kIncrementalScanFailedReason = "incremental_scan_failed";

struct RemoteWatchRequest {
  std::string remote_root;
  std::vector<std::string> excludes;
  // The run's operation ("sync-rule:" and the rule id): its diagnostics,
  // progress and status; and its cancel flag.
  std::string op_id;
  core::CancelFlag cancel;
  std::string session_id;
  // Remote watching switched on (no agent is ever started otherwise).
  bool watching = true;
};

// The remote tree: nothing when nothing changed remotely (the state's cache
// is current), else a fresh picture with its skipped entries in path order.
core::Task<core::Result<std::optional<TreeScan>>> watch_remote_root(RemoteWatchState& state,
                                                                    RemoteWatchRequest request);

}  // namespace pallex::sync
