/*
 * Hands due rules from the manager to the installed starter, once per period, on a single task.
 * Each pass first updates watch states and flushes the journal, then claims and starts.
 */
#include "sync/run/rule_scheduler.hpp"

#include "core/async/timeout.hpp"
#include "core/hook_slot.hpp"
#include "sync/limits.hpp"

#include <mutex>

namespace pallex::sync {
namespace {

// Never destroyed, so a task still running at program exit can read it.
core::HookSlot<RuleRunStarter>& starter_slot() {
  static auto* slot = new core::HookSlot<RuleRunStarter>();
  return *slot;
}

}  // namespace

void set_rule_run_starter(RuleRunStarter starter) { starter_slot().set(std::move(starter)); }

void run_rule_scheduler_pass(SyncRuleManager& manager) {
  manager.follow_remote_watch_sessions();
  // A run's pending write of the journal goes out with the next pass.
  manager.flush_pending_journal();
  auto claimed = manager.take_due_rules();
  const RuleRunStarter starter = starter_slot().get();
  for (auto& rule : claimed) {
    if (starter) {
      starter(std::move(rule));
      continue;
    }
    // Copied first, because clearing `rule` also clears its record.
    const std::string id = rule.record.rule.id;
    rule = {};  // the claim goes first
    manager.end_idle_run(id);
  }
}

core::Task<void> run_sync_rule_scheduler() {
  for (;;) {
    // The pause comes first: the first pass runs one period after the start.
    co_await core::async::sleep_for(kRuleSchedulerPeriod);
    run_rule_scheduler_pass(sync_rule_manager());
  }
}

void start_sync_rule_scheduler() {
  static std::once_flag once;
  std::call_once(once, [] { core::spawn_task(run_sync_rule_scheduler(), "sync rule scheduler"); });
}

}  // namespace pallex::sync
