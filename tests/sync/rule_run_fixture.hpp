#pragma once
// A rule on a pair of real folders, the remote one served by a real sshd on
// loopback whose python3 runs the watch agent; its runs one at a time as the
// scheduler would start them, the rule's snapshot and baseline, and rsync's
// checksum dry run as the oracle of two trees that agree.
#include "tree_fixture.hpp"

#include "platform/launcher.hpp"
#include "support/files.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "support/test_host.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "sync/decisions/rule_decisions.hpp"
#include "sync/rules/owner.hpp"
#include "sync/rules/rule_hooks.hpp"
#include "sync/run/mass_deletion_guard.hpp"
#include "sync/run/rule_plans.hpp"
#include "sync/run/rule_run.hpp"
#include "sync/run/rule_scheduler.hpp"
#include "sync/run/rule_transfers.hpp"
#include "sync/watch/watch_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pallex::sync::testing {

using Json = core::Json;

// One journal for the whole test program (the process-wide manager takes its path once).
inline const fs::path& journal_path() {
  static pallex::testing::TempDir dir;
  static const fs::path path = [] {
    fs::path p = dir / "sync-rules.json";
    EXPECT_TRUE(sync_rule_manager().set_journal_path(p));
    return p;
  }();
  return path;
}

class RuleRun : public TreePair {
 protected:
  void SetUp() override {
    TreePair::SetUp();
    (void)journal_path();
    watch_timing() = WatchTiming{};
    rule_.id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    rule_.name = "rule";
    rule_.host_id = "host-" + rule_.id;
    rule_.host_name = "loopback";
    rule_.local_path = local_.string();
    rule_.remote_path = remote_.string();
    rule_.mode = "both";
    rule_.excludes = {"*.log"};
    rule_.interval_seconds = 2;
    rule_.enabled = true;
    rule_.propagate_deletes = false;
    rule_.conflict_policy = "manual";
  }
  void TearDown() override {
    (void)sync_rule_manager().delete_rule(rule_.id);
    set_rule_session_finder(nullptr);
    TreePair::TearDown();
  }

  void save() {
    const auto saved = sync_rule_manager().save_rule(rule_);
    ASSERT_TRUE(saved) << core::fmt_app_error(saved.error());
  }
  // Files "f0" ... of 4 bytes, equal on both sides, saved and run into the baseline.
  void baseline_equal_files(int count) {
    for (int i = 0; i < count; ++i) {
      make_file(local_ / ("f" + std::to_string(i)), 4);
      make_file(remote_ / ("f" + std::to_string(i)), 4);
    }
    save();
    ASSERT_EQ(status(run()), "watching");
    ASSERT_EQ(baseline().size(), static_cast<std::size_t>(count));
  }
  // One run of the rule as the scheduler would start it (online, unless told otherwise).
  rules::Snapshot run(bool online = true) {
    // (The first opens the session and hands the trees to the test user once:
    // handing them over again would touch every entry for both watchers.)
    std::optional<std::string> session;
    if (online) session = session_id();
    set_rule_session_finder([session](std::string_view) { return session; });
    auto record = sync_rule_manager().find_record(rule_.id);
    EXPECT_TRUE(record);
    host_.clear_events();
    core::block_on(run_sync_rule(ClaimableRule{*record, session, nullptr}));
    EXPECT_EQ(host_.events_named(std::string(kRulesEvent)).size(), 1u) << "one sync://rules per run";
    return snapshot();
  }
  // Starts one run as the scheduler does, on a task of its own (online): its
  // end comes as "sync://rules".
  void start_run() {
    const std::string session = session_id();
    set_rule_session_finder([session](std::string_view) { return std::optional<std::string>(session); });
    set_rule_run_starter(start_sync_rule_run);
    host_.clear_events();
    run_rule_scheduler_pass(sync_rule_manager());
    set_rule_run_starter(nullptr);
  }
  // Runs until a run saw what the test changed: the watchers hear of a change
  // on their own threads, so a run right after it may still find nothing
  // (and end idle, changing nothing).
  rules::Snapshot run_until(const std::function<bool(const rules::Snapshot&)>& seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto s = run();
      if (seen(s) || std::chrono::steady_clock::now() > until) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  rules::Snapshot run_until_status(const std::string& wanted) {
    return run_until([&](const rules::Snapshot& s) { return status(s) == wanted; });
  }
  // Until the decision itself reports a conflict on `path` (a run that heard of
  // one side's edit before the other's has its copy refused by the guard).
  rules::Snapshot run_until_conflict(const std::string& path) {
    return run_until([&](const rules::Snapshot& s) {
      return std::any_of(s.results.begin(), s.results.end(), [&](const core::PathResult& r) {
        return r.path == path && r.message == std::string(kRuleConflictMessage);
      });
    });
  }
  rules::Snapshot run_until_result(const std::string& path) {
    return run_until([&](const rules::Snapshot& s) {
      return std::any_of(s.results.begin(), s.results.end(), [&](const core::PathResult& r) { return r.path == path; });
    });
  }
  rules::Snapshot snapshot() const {
    auto list = sync_rule_manager().list_snapshots();
    EXPECT_TRUE(list);
    for (auto& s : *list)
      if (s.rule.id == rule_.id) return s;
    ADD_FAILURE() << "no snapshot";
    return {};
  }
  BaselineMap baseline() const { return *sync_rule_manager().find_record(rule_.id)->baseline; }
  Json last_event() {
    const auto events = host_.events_named(std::string(kRulesEvent));
    return events.empty() ? Json() : events.back().payload;
  }
  static std::string status(const rules::Snapshot& s) { return std::string(rules::rule_status_text(s.status)); }
  static std::vector<std::string> result_paths(const rules::Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& r : s.results) out.push_back(r.path);
    return out;
  }

  // What `rsync -anci --delete` would still change from the local tree to the
  // remote one (contents, file times and modes; owners differ by design and
  // folder times are each side's own; a transfer's partial file is never synced).
  std::vector<std::string> rsync_differences() const {
    return testing::rsync_differences(local_, remote_, {"--exclude=*.log", "--exclude=*.pallex-part"});
  }
  static std::map<std::string, std::string> outcomes(const rules::Snapshot& s) {
    std::map<std::string, std::string> out;
    for (const auto& r : s.results)
      out[r.path] = std::string(core::path_outcome_text(r.outcome)) + (r.message ? ": " + *r.message : "");
    return out;
  }

  pallex::testing::TestHost host_;
  Rule rule_;
};

}  // namespace pallex::sync::testing
