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
// for exactly these roots, with what their guards expected, and their ids.
struct FinishedRuleTransfers {
  std::vector<std::string> ids;
  std::vector<FinishedRuleTransfer> transfers;
};
FinishedRuleTransfers finished_rule_transfers(const std::string& op_id, const std::string& local_root,
                                              const std::string& remote_root);

// Removes completed transfers whose outcome the rule's baseline has taken
// from the queue and (at its next save) from the journal, each announced as
// transfer_forget announces it; one that runs again meanwhile is kept.
void forget_taken_rule_transfers(const std::vector<std::string>& ids);

}  // namespace pallex::sync
