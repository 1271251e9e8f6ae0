#include "sync/run/rule_plans.hpp"

#include "core/ids.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "sftp/transfers/records/presentation.hpp"
#include "sync/apply/apply_plan.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "sync/decisions/rule_decisions.hpp"
#include "sync/rules/manager.hpp"
#include "sync/rules/owner.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/scan/sync_entry.hpp"
#include "sync/watch/watch_limits.hpp"

#include <map>
#include <string_view>

namespace pallex::sync {
namespace {

// How the plan's transfers are shown: under the rule's task, each file
// keeping its source's modification time, so that both sides then agree.
core::Json rule_presentation(const Rule& rule, const std::string& op_id) {
  sftp::Presentation p;
  p.options = sftp::Options{true, false, false};
  p.host_id = rule.host_id;
  p.host_name = rule.host_name;
  p.task_id = op_id;
  core::JsonWriter out;
  sftp::write_presentation(out, p);
  return core::Json::parse(out.text());
}

// Step 23: the writes the plan is about to make, so the side's watcher does
// not take them for the user's (and its next scan looks at them again).
void note_own_writes(const RulePlan& plan, LocalRuleState& local_state, RemoteWatchState& remote_state) {
  std::vector<std::string> paths;
  paths.reserve(plan.changes.size());
  for (const auto& change : plan.changes) paths.push_back(change.path);
  if (!plan.upload) {
    if (local_state.watcher) add_local_own_writes(*local_state.watcher->shared, paths);
    return;
  }
  if (!remote_state.agent) return;
  if (remote_state.own_writes.size() + paths.size() > kRemoteOwnWritesMaxPaths) {
    remote_state.agent.reset();
    remote_state.pending_reason = std::string(kSyncWriteBudgetReason);
    return;
  }
  remote_state.own_writes.insert(paths.begin(), paths.end());
}

std::string register_rule_plan(const RulePlan& plan) {
  auto entry = std::make_unique<ComparisonEntry>();
  CompareRequest& request = entry->request;
  request.op_id = plan.op_id;
  request.session_id = plan.session_id;
  request.local_path = plan.rule.local_path;
  request.remote_path = plan.rule.remote_path;
  request.direction = plan.upload ? CompareDirection::Upload : CompareDirection::Download;
  request.excludes = plan.rule.excludes;
  request.mirror = plan.rule.propagate_deletes;
  request.presentation = rule_presentation(plan.rule, plan.op_id);
  request.presentation_host_id = plan.rule.host_id;
  request.presentation_task_id = plan.op_id;
  entry->changes = std::make_shared<const std::vector<Change>>(plan.changes);
  entry->created = comparison_registry().now();
  entry->local_inventory = plan.local;
  entry->remote_inventory = plan.remote;
  entry->recheck_on_apply = false;
  std::string plan_id = core::new_uuid_v4();
  // A plan id is new: nothing is replaced.
  (void)comparison_registry().register_comparison(plan_id, std::move(entry));
  return plan_id;
}

const sftp::Identity* find_entry(const Inventory& inventory, const std::string& path) {
  const auto it = inventory.find(path);
  return it == inventory.end() ? nullptr : &it->second;
}

// Step 25 on an open session: each completed path's target statted again:
// the root (a folder, links not followed: else "sync root changed: <root>"),
// then the path's own identity below it, none when it is not there or when an
// ancestor is missing or no folder. Every look goes out in one pipelined
// batch (the root and each folder above a completed path once, then the
// paths) and the answers are judged in the results' order: a plan of many
// small files costs a few round trips here, not three for each file.
core::Task<core::Result<void>> confirm_completed(const RulePlan& plan, const std::vector<core::PathResult>& results,
                                                 BaselineMap& baseline, sftp::SftpClient& client) {
  constexpr std::size_t kNone = std::size_t(-1);
  const std::string base = sync_root_path(plan.upload ? plan.rule.remote_path : plan.rule.local_path);
  std::vector<std::string> paths{base};
  std::map<std::string, std::size_t, std::less<>> folder_at;  // relative folder -> its place in `paths`
  std::vector<std::size_t> path_at(results.size(), kNone);
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].outcome != core::PathOutcome::Completed) continue;
    const std::string& path = results[i].path;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string_view folder(path.data(), slash);
      if (folder_at.find(folder) != folder_at.end()) continue;
      folder_at.emplace(std::string(folder), paths.size());
      paths.push_back(sync_entry_path(base, folder));
    }
    path_at[i] = paths.size();
    paths.push_back(sync_entry_path(base, path));
  }
  if (paths.size() == 1) co_return core::Result<void>{};
  auto stating = stat_sync_entries(std::move(paths), plan.upload ? &client : nullptr);
  auto found = co_await std::move(stating);

  for (std::size_t i = 0; i < results.size(); ++i) {
    if (path_at[i] == kNone) continue;
    if (!is_sync_owner_active(plan.op_id)) co_return sync_cancelled_error();
    if (!found[0]) co_return found[0].error();
    if (!*found[0] || (*found[0])->kind != "dir")
      co_return core::fail(std::string(kRootChangedPrefix) + (plan.upload ? plan.rule.remote_path : plan.rule.local_path));
    const std::string& path = results[i].path;
    // A folder the plan deleted with its children, or one that was renamed or
    // replaced since: the path is not there as the plan left it.
    std::optional<sftp::Identity> fresh_target;
    bool ancestors_hold = true;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const auto& folder = found[folder_at.find(std::string_view(path.data(), slash))->second];
      if (!folder) co_return folder.error();
      if (!*folder || (*folder)->kind != "dir") {
        ancestors_hold = false;
        break;
      }
    }
    if (ancestors_hold) {
      auto& own = found[path_at[i]];
      if (!own) co_return own.error();
      fresh_target = std::move(*own);
    }
    const sftp::Identity* source = find_entry(plan.upload ? plan.local : plan.remote, path);
    confirm_applied_baseline(baseline, plan.upload, path, source ? std::optional<sftp::Identity>(*source) : std::nullopt,
                             fresh_target);
  }
  co_return core::Result<void>{};
}

}  // namespace

core::Task<core::Result<std::vector<core::PathResult>>> apply_rule_plan(RulePlan plan, BaselineMap& baseline,
                                                                        LocalRuleState& local_state,
                                                                        RemoteWatchState& remote_state) {
  using Out = core::Result<std::vector<core::PathResult>>;
  if (!is_sync_owner_active(plan.op_id)) co_return sync_cancelled_error();
  note_own_writes(plan, local_state, remote_state);
  const std::string plan_id = register_rule_plan(plan);
  if (auto id = owner_rule_id(plan.op_id)) sync_rule_manager().mark_syncing(std::string(*id));

  ApplyRequest apply{plan.op_id, plan_id, {}, plan.rule.propagate_deletes};
  apply.selected.reserve(plan.changes.size());
  for (const auto& change : plan.changes) apply.selected.push_back(change.path);
  auto applying = apply_sync_plan(std::move(apply));
  Out applied = co_await std::move(applying);
  if (!applied) co_return applied;

  const bool any_completed = std::any_of(applied->begin(), applied->end(), [](const core::PathResult& r) {
    return r.outcome == core::PathOutcome::Completed;
  });
  if (!any_completed) co_return applied;
  // The looks take a session the plan's transfers left idle when there is
  // one (they have just ended), and leave it idle for the next after looks
  // that went well: through a slow link an SFTP session costs four round
  // trips to open.
  auto opening = sftp::take_or_open_sftp_session(plan.session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  sftp::SftpSession session = std::move(*opened);
  auto confirming = confirm_completed(plan, *applied, baseline, session.client());
  auto confirmed = co_await std::move(confirming);
  if (confirmed) {
    sftp::keep_idle_sftp_session(plan.session_id, std::move(session));
    co_return applied;
  }
  auto closing = sftp::close_sftp_session(std::move(session), std::move(confirmed));
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::move(closed).error();
  co_return applied;
}

}  // namespace pallex::sync
