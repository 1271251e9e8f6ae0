#pragma once
// One plan of a rule's run (its uploads, or its downloads): the paths it is
// about to write told to the watcher of that side, the plan registered as a
// comparison of the rule's own and applied through the same apply as the
// page's, every path selected; then each completed path statted again on
// both sides to move the baseline forward where the two now agree.

#include "core/path_result.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sync/compare/change.hpp"
#include "sync/rules/baseline.hpp"
#include "sync/rules/rule.hpp"
#include "sync/run/local_rule_state.hpp"
#include "sync/watch/remote_watch_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::sync {

struct RulePlan {
  const Rule& rule;
  std::string op_id;
  std::string session_id;
  bool upload = true;
  std::vector<Change> changes;
  // The run's two inventories (after exclusions), as the plan's guard expects them.
  const Inventory& local;
  const Inventory& remote;
};

// Registers and applies the plan; its results. The run's baseline moves
// forward for completed paths (their targets statted again); `local_state` and `remote_state` learn the
// run's own writes. Fails with "sftp.sync_cancelled" when the rule stopped,
// or with the apply's, the session's or a re-check's error.
core::Task<core::Result<std::vector<core::PathResult>>> apply_rule_plan(RulePlan plan, BaselineMap& baseline,
                                                                        LocalRuleState& local_state,
                                                                        RemoteWatchState& remote_state);

}  // namespace pallex::sync
