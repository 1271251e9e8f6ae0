#pragma once
// The hooks the program installs between the transfer queue and the sync
// rules, for the benchmarks that run applies and rules in this process, and
// a compare and apply of every change it finds.

#include "core/events.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "sync/apply/apply_plan.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/compare/compare_folders.hpp"
#include "sync/rules/owner.hpp"
#include "sync/rules/rule.hpp"
#include "sync/rules/rule_hooks.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace pallex::bench {

inline void install_sync_hooks() {
  sftp::set_sync_owner_check([](const std::string& owner) { return sync::is_sync_owner_active(owner); });
  sftp::set_sync_guard_check(sync::verify_transfer_guard);
  sync::set_rule_scope_claimer([](const std::string& host_id, const std::string& session_id,
                                  const std::string& local_path, const std::string& remote_path) -> sync::ScopeClaimHold {
    auto guard = sftp::try_claim_scope(sftp::build_scope_claim(session_id, host_id, local_path, remote_path), true);
    if (!guard) return nullptr;
    return std::make_shared<sftp::ScopeGuard>(std::move(*guard));
  });
}

// compare_folders of local against remote (an upload, no mirror, times kept)
// and apply_sync_plan of every copy it found (new files and folders, changed files); the results, or the process
// exits with what failed; `apply_seconds`, when given, the apply's own time.
inline std::vector<core::PathResult> compare_and_apply(const std::string& session_id, const std::string& local,
                                                       const std::string& remote, const std::string& task_id,
                                                       double* apply_seconds = nullptr) {
  const auto die = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  };
  sync::CompareRequest request;
  request.op_id = task_id + "-compare";
  request.session_id = session_id;
  request.local_path = local;
  request.remote_path = remote;
  request.direction = sync::CompareDirection::Upload;
  request.mirror = false;
  request.presentation = core::Json{{"taskId", task_id}, {"options", {{"preserveModified", true}}}};
  request.presentation_task_id = task_id;
  auto compared = core::block_on(sync::compare_folders(std::move(request), std::nullopt));
  if (!compared) die("compare: " + core::fmt_app_error(compared.error()));
  sync::ApplyRequest apply{task_id + "-apply", compared->plan_id, {}, false};
  for (const auto& c : *compared->changes)
    if (c.action == sync::ChangeAction::New || c.action == sync::ChangeAction::Mkdir ||
        c.action == sync::ChangeAction::Changed)
      apply.selected.push_back(c.path);
  const auto t0 = std::chrono::steady_clock::now();
  auto applied = core::block_on(sync::apply_sync_plan(std::move(apply)));
  if (apply_seconds) *apply_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!applied) die("apply: " + core::fmt_app_error(applied.error()));
  for (const auto& p : *applied)
    if (p.outcome != core::PathOutcome::Completed) die("not completed: " + p.path + ": " + p.message.value_or(""));
  return std::move(*applied);
}

// A two-way rule of the loopback host over local and remote, its deletions
// not propagated, its conflicts left to the user.
inline sync::Rule two_way_rule(const std::string& id, const std::string& local, const std::string& remote,
                               std::uint64_t interval_seconds) {
  sync::Rule rule;
  rule.id = id;
  rule.name = id;
  rule.host_id = "bench";
  rule.host_name = "loopback";
  rule.local_path = local;
  rule.remote_path = remote;
  rule.mode = "both";
  rule.interval_seconds = interval_seconds;
  rule.enabled = true;
  rule.propagate_deletes = false;
  rule.conflict_policy = "manual";
  return rule;
}

}  // namespace pallex::bench
