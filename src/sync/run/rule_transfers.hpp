#pragma once
// What a rule's run asks of the transfer queue about the transfers its
// earlier runs started (their presentation's taskId is the run's operation id).

#include "sync/decisions/rule_decisions.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kWaitingRuleTransferMessage =
    "waiting for a recovered or paused rule transfer; resume or cancel it in the transfer queue";

// Whether a transfer of the rule is not finished (paused, restored at start-up, waiting for its connection).
bool has_unfinished_rule_transfer(const std::string& op_id);

// The rule's sync transfers that completed (finished, no worker, no error)
// for exactly these roots, with what their guards expected.
std::vector<FinishedRuleTransfer> finished_rule_transfers(const std::string& op_id, const std::string& local_root,
                                                          const std::string& remote_root);

}  // namespace pallex::sync
