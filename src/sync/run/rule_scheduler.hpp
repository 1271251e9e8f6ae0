#pragma once
// The rule scheduler: one task, started once after sync-rules.json loaded,
// that every kRuleSchedulerPeriod brings the rules' remote watch states up
// to date with their hosts' sessions, takes the rules that are due (each
// entered in the running set, with its claim on both roots while its host is
// online) and starts one run for each.

#include "core/runtime.hpp"
#include "sync/rules/manager.hpp"

#include <functional>

namespace pallex::sync {

// Starts the run of one claimed rule; the run owns the claim from then on
// and must end with the manager's end of a run. Not installed: every claimed
// rule ends at once as a run that did nothing (end_idle_run).
using RuleRunStarter = std::function<void(ClaimableRule rule)>;
void set_rule_run_starter(RuleRunStarter starter);

// One pass over `manager`: the remote watch states follow the sessions, then
// every due rule is claimed and started, in rule id order.
void run_rule_scheduler_pass(SyncRuleManager& manager);

// The task body: a pass, a pause of kRuleSchedulerPeriod, for as long as the program runs.
core::Task<void> run_sync_rule_scheduler();

// Starts the task on the runtime (once; later calls do nothing).
void start_sync_rule_scheduler();

}  // namespace pallex::sync
