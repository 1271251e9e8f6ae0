#pragma once
// The run of one claimed sync rule: its kept states taken out of the rule
// manager; the local side rescanned (only the watcher's dirty paths, or the
// whole tree); the remote side from the watch driver (nothing changed, an
// incremental rescan, or a full scan); the baseline moved forward by the
// rule's transfers that finished since; a decision per path; the mass-
// deletion guard; the upload plan and then the download plan applied; the
// baseline written, the status set and sent on "sync://rules", and the
// rule due again after its interval. Everything it does carries the
// operation id "sync-rule:" + the rule id.

#include "core/runtime.hpp"
#include "sync/rules/manager.hpp"

#include <string_view>

namespace pallex::sync {

inline constexpr std::string_view kRulesEvent = "sync://rules";

// The task body of one run; the claim on the rule's roots is released last.
core::Task<void> run_sync_rule(ClaimableRule claimed);

// Starts run_sync_rule as a task of its own (the scheduler's run starter).
void start_sync_rule_run(ClaimableRule claimed);

}  // namespace pallex::sync
