/*
 * Carries one claimed rule through its run and hands what it learned back to the rule manager.
 * `run_sync_rule` gathers the inputs in one `RunWork`, lent by reference to `guarded_steps` and on
 * to `run_steps`, which scans, decides and applies. The baseline, the watch states and the taken
 * transfers live there and not in the returned `Outcome`, so progress made before a failure
 * survives it. Afterwards the baseline is committed, the manager gets the outcome with the states,
 * and the claim is released, in that order.
 */
#include "sync/run/rule_run.hpp"

#include "core/events.hpp"
#include "core/operations.hpp"
#include "sync/decisions/rule_decisions.hpp"
#include "sync/patterns/excluded_paths.hpp"
#include "sync/rules/owner.hpp"
#include "sync/run/equal_contents.hpp"
#include "sync/run/local_side.hpp"
#include "sync/run/mass_deletion_guard.hpp"
#include "sync/run/rule_plans.hpp"
#include "sync/run/rule_transfers.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/watch/remote_watch.hpp"

namespace pallex::sync {
namespace {

// What one run works on, from its start to its end.
struct RunWork {
  Rule rule;
  std::string op_id;
  std::optional<std::string> session_id;
  bool was_watching = false;
  BaselineMap baseline;
  LocalRuleState local;
  RemoteWatchState remote;
  // The completed rule transfers whose outcome this run's baseline took.
  std::vector<std::string> taken_transfers;
};

// A default one stands for a run that did nothing: `run_steps` returns it when there is no session
// or nothing changed.
struct Outcome {
  RuleRunOutcome kind = RuleRunOutcome::Idle;
  std::vector<core::PathResult> results;
  std::string error;
};

Outcome failed(const core::AppError& error) { return Outcome{RuleRunOutcome::Failed, {}, core::fmt_app_error(error)}; }

void append(std::vector<core::PathResult>& to, std::vector<core::PathResult> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The run from its preconditions to its plans (steps 5 to 27).
core::Task<Outcome> run_steps(RunWork& work) {
  if (!work.session_id) co_return Outcome{};
  if (has_unfinished_rule_transfer(work.op_id)) co_return failed(core::fail(std::string(kWaitingRuleTransferMessage)));
  // Its flag goes to both scans, so the guard is kept until they are over. The owner check comes
  // after the registration and so also catches a rule stopped just before it.
  auto registered = core::register_operation(work.op_id);
  if (!registered) co_return failed(registered.error());
  std::unique_ptr<core::OperationGuard> operation = std::move(*registered);
  if (!is_sync_owner_active(work.op_id)) co_return failed(sync_cancelled_error());

  // The local side, then the remote side.
  auto refreshing =
      refresh_local_side(work.local, LocalSideRequest{work.rule.local_path, work.rule.excludes, work.op_id, operation->flag()});
  auto local_changed = co_await std::move(refreshing);
  if (!local_changed) co_return failed(local_changed.error());
  const bool watching = !sync_rule_manager().remote_watch_disabled();
  auto polling = watch_remote_root(work.remote, RemoteWatchRequest{work.rule.remote_path, work.rule.excludes, work.op_id,
                                                                   operation->flag(), *work.session_id, watching});
  auto remote_scan = co_await std::move(polling);
  if (!remote_scan) co_return failed(remote_scan.error());
  // An empty `remote_scan` means nothing new on that side. Two quiet sides are not enough to stop
  // here: without `was_watching` the whole comparison still runs.
  if (work.was_watching && !*remote_scan && !*local_changed) co_return Outcome{};

  // Without a new remote tree the cached one is used: a change on the local side alone still needs
  // both inventories to decide.
  TreeScan remote = *remote_scan ? std::move(**remote_scan) : list_inventory_entries(work.remote.cache);
  TreeScan local = list_inventory_entries(work.local.scan);
  std::vector<core::PathResult> skipped = std::move(remote.skipped);
  append(skipped, std::move(local.skipped));
  collect_excluded_paths(local.inventory, remote.inventory, skipped);
  operation.reset();  // the applies register the same operation id themselves

  FinishedRuleTransfers finished = finished_rule_transfers(work.op_id, work.rule.local_path, work.rule.remote_path);
  // Has to come before the decisions, which would otherwise judge the transferred paths against
  // the older baseline. The ids are only kept here; the queue lets them go after the commit.
  record_transfer_baselines(local.inventory, remote.inventory, work.baseline, finished.transfers);
  work.taken_transfers = std::move(finished.ids);
  RuleDecisions decisions = decide_rule_paths(local.inventory, remote.inventory, work.baseline, rule_settings(work.rule));
  if (!decisions.look_alike_edits.empty()) {
    auto comparing = find_equal_contents(EqualContentsRequest{work.rule.local_path, work.rule.remote_path,
                                                              *work.session_id, work.op_id, decisions.look_alike_edits,
                                                              local.inventory});
    const std::set<std::string> equal = co_await std::move(comparing);
    settle_equal_edits(decisions, work.baseline, local.inventory, remote.inventory, equal);
  }
  Outcome outcome{RuleRunOutcome::Results, std::move(decisions.results), {}};
  // Names sync cannot carry, and entries a side may not read, are listed, not silently left out.
  for (auto& result : skipped)
    if (result.message == kUnsupportedNameMessage || result.message == kUnreadableEntryMessage)
      outcome.results.push_back(std::move(result));
  // Looks at both plans before either is applied, and while their change lists are still whole:
  // the loop below moves them out.
  if (auto guarded = check_mass_deletion(local.inventory, remote.inventory, work.baseline, decisions))
    co_return failed(core::fail(std::move(*guarded)));

  // Uploads go first, and both plans work from the inventories scanned above. When a plan fails,
  // the run returns the error alone: results gathered so far are dropped, while baseline moves
  // already made stay in `work`.
  for (const bool upload : {true, false}) {
    std::vector<Change>& changes = upload ? decisions.uploads : decisions.downloads;
    if (changes.empty()) continue;
    auto applying = apply_rule_plan(
        RulePlan{work.rule, work.op_id, *work.session_id, upload, std::move(changes), local.inventory, remote.inventory},
        work.baseline, work.local, work.remote);
    auto applied = co_await std::move(applying);
    if (!applied) co_return failed(applied.error());
    append(outcome.results, std::move(*applied));
  }
  co_return outcome;
}

// Turns a standard exception into a failed outcome, so that `run_sync_rule` still commits the
// baseline, ends the run with the manager and releases the claim.
core::Task<Outcome> guarded_steps(RunWork& work) {
  try {
    auto steps = run_steps(work);
    co_return co_await std::move(steps);
  } catch (const std::exception& e) {
    co_return Outcome{RuleRunOutcome::Failed, {}, std::string("sync rule run failed: ") + e.what()};
  }
}

}  // namespace

core::Task<void> run_sync_rule(ClaimableRule claimed) {
  SyncRuleManager& manager = sync_rule_manager();
  RunWork work;
  work.rule = claimed.record.rule;
  work.op_id = rule_owner_text(work.rule.id);
  work.session_id = claimed.session_id;
  work.baseline = *claimed.record.baseline;
  {
    RuleRunStart start = manager.begin_rule_run(work.rule.id);
    // A queued scan request starts from scratch: what was kept goes here, outside the lock.
    if (!start.scan_request) {
      // For a queued scan request these lines are skipped: `work` keeps its empty states and
      // `was_watching` stays false, so the run cannot end early as unchanged.
      work.was_watching = start.was_watching;
      if (start.local) work.local = std::move(*start.local);
      if (start.remote) work.remote = std::move(*start.remote);
    }
  }

  auto steps = guarded_steps(work);
  Outcome outcome = co_await std::move(steps);

  // The baseline reached so far, written when it changed (a failed write is
  // kept by the manager, shown on every rule and written again later).
  if (!(outcome.kind == RuleRunOutcome::Idle && work.session_id)) {
    // The job borrows `manager` and `work`, so it is awaited before the end of the run is built
    // from the same `work`. A run without a session comes here too; only an idle run that had one
    // skips the commit.
    auto committing = core::join_blocking_job([&manager, &work] {
      // Once the baseline that took them is on disk, the queue lets its finished transfers go.
      if (manager.commit_run_baseline(work.rule.id, std::move(work.baseline))) forget_taken_rule_transfers(work.taken_transfers);
    });
    (void)co_await std::move(committing);
  }
  // The states go back for the next run even after a failure.
  RuleRunEnd end{work.session_id, outcome.kind, std::move(outcome.results), std::move(outcome.error),
                 std::move(work.local), std::move(work.remote)};
  if (auto snapshot = manager.end_rule_run(work.rule.id, std::move(end)))
    (void)core::emit_event_text(kRulesEvent, rules::serialize_rule_snapshot(*snapshot));
  claimed.scope_guard.reset();
}

void start_sync_rule_run(ClaimableRule claimed) { core::spawn_task(run_sync_rule(std::move(claimed)), "sync rule run"); }

}  // namespace pallex::sync
