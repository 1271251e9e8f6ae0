#pragma once
// What the rule manager needs of the transfer queue and the connections,
// offered as hooks that the application installs at start-up (the queue sits
// in the subsystem below, which never calls up into this one).

#include "core/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::sync {

// Cancels every unfinished transfer whose owner text (its presentation's
// taskId) is `owner`; the first failure is the answer. Called with no lock of
// the rule manager held. Not installed: there is no transfer to cancel.
using RuleTransferCanceller = std::function<core::Result<void>(const std::string& owner)>;
void set_rule_transfer_canceller(RuleTransferCanceller canceller);
RuleTransferCanceller rule_transfer_canceller();

// An exclusive claim on a rule's two roots, taken once without waiting: null
// when a conflicting claim is held. Whatever it returns holds the claim until
// its last copy is dropped. Not installed: every claim is refused, so a rule
// with an online session never runs unclaimed.
using ScopeClaimHold = std::shared_ptr<void>;
using RuleScopeClaimer = std::function<ScopeClaimHold(const std::string& host_id, const std::string& session_id,
                                                      const std::string& local_path, const std::string& remote_path)>;
void set_rule_scope_claimer(RuleScopeClaimer claimer);
RuleScopeClaimer rule_scope_claimer();

// The SSH session of a host's online file slot; by default the connection
// manager's (find_online_session). Tests install their own.
using RuleSessionFinder = std::function<std::optional<std::string>(std::string_view host_id)>;
void set_rule_session_finder(RuleSessionFinder finder);
RuleSessionFinder rule_session_finder();

}  // namespace pallex::sync
