// A rule's run on real folders, the remote one served by a real sshd on
// loopback whose python3 runs the watch agent: what it decides and applies,
// what it keeps (baseline, journal, status on "sync://rules"), and the
// guards that make it delete nothing.
#include "rule_run_fixture.hpp"

#include "sync/decisions/rule_decisions.hpp"
#include "sync/run/mass_deletion_guard.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

using namespace testing;
using Json = core::Json;

// ---- the guard as a table ----

const sftp::Identity F{"file", 3, 100, std::nullopt};

struct GuardCase {
  const char* what;
  int local_files, remote_files;  // entries the scans found ("f0", "f1" ...)
  int baselined;                  // entries the baseline lists on both sides
  int remote_deletes, local_deletes;
  bool stops;
};

const GuardCase kGuardCases[] = {
    {"first run, nothing baselined", 0, 5, 0, 0, 0, false},
    {"local side scanned empty", 0, 4, 4, 0, 0, true},
    {"remote side scanned empty", 4, 0, 4, 0, 0, true},
    {"one of four deleted remotely by the plan", 3, 4, 4, 1, 0, false},
    {"two of four deleted remotely: half", 2, 4, 4, 2, 0, true},
    {"two of four deleted locally: half", 4, 2, 4, 0, 2, true},
    {"one of three deleted", 2, 3, 3, 1, 0, false},
    {"two of five deleted", 5, 3, 5, 0, 2, false},
};

TEST(MassDeletionGuard, StopsARunThatLooksLikeALostTree) {
  for (const auto& c : kGuardCases) {
    SCOPED_TRACE(c.what);
    Inventory local, remote;
    BaselineMap baseline;
    for (int i = 0; i < c.local_files; ++i) local.emplace("f" + std::to_string(i), F);
    for (int i = 0; i < c.remote_files; ++i) remote.emplace("f" + std::to_string(i), F);
    for (int i = 0; i < c.baselined; ++i) baseline.emplace("f" + std::to_string(i), Baseline{F, F});
    RuleDecisions decisions;
    for (int i = 0; i < c.remote_deletes; ++i) decisions.uploads.push_back({"f" + std::to_string(i), ChangeAction::Delete, 3, false});
    for (int i = 0; i < c.local_deletes; ++i) decisions.downloads.push_back({"f" + std::to_string(i), ChangeAction::Delete, 3, false});
    decisions.uploads.push_back({"new", ChangeAction::Changed, 3, false});
    const auto stopped = check_mass_deletion(local, remote, baseline, decisions);
    EXPECT_EQ(stopped.has_value(), c.stops);
    if (stopped) {
      EXPECT_NE(stopped->find("nothing was deleted"), std::string::npos) << *stopped;
    }
  }
}

// ---- runs ----

TEST_F(RuleRun, AnOfflineHostLeavesTheRuleWaitingWithoutARun) {
  save();
  make_file(local_ / "a.txt");
  const auto s = run(false);
  EXPECT_EQ(status(s), "waiting");
  EXPECT_FALSE(s.last_run);
  EXPECT_TRUE(baseline().empty());
  EXPECT_EQ(last_event()["status"], "waiting");
}

TEST_F(RuleRun, EqualTreesBecomeTheBaselineAndTheJournalKeepsIt) {
  for (const char* p : {"a.txt", "d/b.txt", "d/e/c.txt"}) {
    make_file(local_ / p, 4);
    make_file(remote_ / p, 4);
  }
  make_file(local_ / "skip.log");  // excluded on one side: never in the baseline
  save();
  const auto s = run();
  EXPECT_EQ(status(s), "watching");
  EXPECT_TRUE(s.results.empty());
  EXPECT_TRUE(s.last_run);
  const auto b = baseline();
  std::vector<std::string> paths;
  for (const auto& [path, entry] : b) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "d", "d/b.txt", "d/e", "d/e/c.txt"}));
  const std::string journal = pallex::testing::read_file(journal_path());
  EXPECT_NE(journal.find("\"d/e/c.txt\":{\"local\":{\"kind\":\"file\",\"size\":4"), std::string::npos) << journal;
  EXPECT_EQ(last_event()["rule"]["id"], rule_.id);
  EXPECT_EQ(last_event()["status"], "watching");
}

TEST_F(RuleRun, AnEditOnBothSidesIsAConflictUnderManualAndNothingIsCopied) {
  make_file(local_ / "x.txt", 4);
  make_file(remote_ / "x.txt", 4);
  save();
  ASSERT_EQ(status(run()), "watching");
  make_file(local_ / "x.txt", 5, kSomeTime + 10);
  make_file(remote_ / "x.txt", 6, kSomeTime + 20);
  const auto s = run_until_conflict("x.txt");
  EXPECT_EQ(status(s), "conflict");
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_EQ(s.results[0].path, "x.txt");
  EXPECT_EQ(s.results[0].outcome, core::PathOutcome::Failed);
  EXPECT_EQ(s.results[0].message, std::string(kRuleConflictMessage));
  EXPECT_EQ(fs::file_size(local_ / "x.txt"), 5u);
  EXPECT_EQ(fs::file_size(remote_ / "x.txt"), 6u);
  // The conflict keeps the old entry: the next run reports it again.
  EXPECT_EQ(baseline().at("x.txt").local->size, 4u);
  EXPECT_EQ(status(run()), "conflict");
}

TEST_F(RuleRun, ALocalRootThatIsALinkStopsTheRun) {
  fs::remove(local_);
  fs::create_directory(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", local_);
  save();
  const auto s = run();
  EXPECT_EQ(status(s), "error");
  EXPECT_EQ(s.error, "error.fallback: sync root must be a real directory");
}

TEST_F(RuleRun, NamesSyncCannotCarryAreListedAsSkipped) {
  make_file(local_ / "ok.txt", 4);
  make_file(remote_ / "ok.txt", 4);
  make_file(local_ / "back\\slash.txt");
  make_file(remote_ / "remote\\name");
  save();
  const auto s = run();
  std::vector<std::string> skipped;
  for (const auto& r : s.results) {
    EXPECT_EQ(r.outcome, core::PathOutcome::Skipped);
    EXPECT_EQ(r.message, std::string(kUnsupportedNameMessage));
    skipped.push_back(r.path);
  }
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"back\\slash.txt", "remote\\name"}));
  EXPECT_EQ(status(s), "watching");
  EXPECT_EQ(baseline().count("ok.txt"), 1u);
}

TEST_F(RuleRun, AScanRequestNeedsAnEnabledRule) {
  rule_.enabled = false;
  save();
  const auto refused = host_.invoke("sync_rule_scan", Json{{"ruleId", rule_.id}});
  EXPECT_EQ(refused.kind, core::Reply::Kind::Error);
  EXPECT_EQ(refused.value, (Json{{"code", "error.fallback"}, {"detail", "enable the rule before scanning"}}));
  rule_.enabled = true;
  save();
  EXPECT_EQ(host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}}), Json());
  EXPECT_TRUE(sync_rule_manager().has_scan_request(rule_.id));
  run();
  EXPECT_FALSE(sync_rule_manager().has_scan_request(rule_.id));
}

TEST_F(RuleRun, ATwoWayRuleCarriesEditsBothWaysAndThenAgreesWithRsync) {
  make_file(local_ / "a.txt", 10, kSomeTime);
  make_file(local_ / "d/b.txt", 20, kSomeTime + 1);
  make_dir(local_ / "d/empty");
  make_file(remote_ / "r.txt", 30, kSomeTime + 2);
  make_file(remote_ / "deep/er/c.txt", 40, kSomeTime + 3);
  make_file(local_ / "local.log");  // excluded: stays where it is
  save();
  auto s = run();
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{{"a.txt", "completed"},
                                                              {"d", "completed"},
                                                              {"d/b.txt", "completed"},
                                                              {"d/empty", "completed"},
                                                              {"deep", "completed"},
                                                              {"deep/er", "completed"},
                                                              {"deep/er/c.txt", "completed"},
                                                              {"r.txt", "completed"}}));
  EXPECT_EQ(rsync_differences(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(remote_ / "local.log"));
  EXPECT_EQ(baseline().size(), 8u);
  EXPECT_EQ(s.remote_watch, rules::RemoteWatchMode::Active);

  // A local edit reaches the remote side (the local watcher saw it).
  make_file(local_ / "d/b.txt", 21, kSomeTime + 100);
  s = run_until([&](const rules::Snapshot&) { return fs::file_size(remote_ / "d/b.txt") == 21; });
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{{"d/b.txt", "completed"}})) << last_event().dump();
  EXPECT_EQ(fs::file_size(remote_ / "d/b.txt"), 21u);

  // A remote edit reaches the local side (the agent reported it).
  make_file(remote_ / "deep/er/c.txt", 41, kSomeTime + 200);
  s = run_until([&](const rules::Snapshot&) { return fs::file_size(local_ / "deep/er/c.txt") == 41; });
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{{"deep/er/c.txt", "completed"}})) << last_event().dump();
  EXPECT_EQ(fs::file_size(local_ / "deep/er/c.txt"), 41u);
  EXPECT_EQ(rsync_differences(), std::vector<std::string>{});
  EXPECT_EQ(status(s), "watching");

  // Nothing changed since (once the next run has looked again at what the
  // download wrote): a run does nothing, not even a new lastRun.
  const auto settled = run();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  s = run();
  EXPECT_EQ(status(s), "watching");
  EXPECT_EQ(s.last_run, settled.last_run);
  EXPECT_EQ(outcomes(s).size(), 1u);
}

TEST_F(RuleRun, DeletesPropagateBothWaysWhenTheRuleSaysSo) {
  rule_.propagate_deletes = true;
  for (int i = 0; i < 6; ++i) {
    make_file(local_ / ("f" + std::to_string(i)), 4);
    make_file(remote_ / ("f" + std::to_string(i)), 4);
  }
  make_file(local_ / "sub/inner.txt", 4);
  make_file(remote_ / "sub/inner.txt", 4);
  save();
  ASSERT_EQ(status(run()), "watching");
  ASSERT_EQ(baseline().size(), 8u);

  fs::remove(local_ / "f0");
  auto s = run_until_result("f0");
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{{"f0", "completed"}})) << last_event().dump();
  EXPECT_FALSE(fs::exists(remote_ / "f0"));
  EXPECT_EQ(baseline().count("f0"), 0u);

  fs::remove_all(remote_ / "sub");
  s = run_until([&](const rules::Snapshot&) { return !fs::exists(local_ / "sub"); });
  EXPECT_EQ(outcomes(s)["sub"], "completed") << last_event().dump();
  EXPECT_FALSE(fs::exists(local_ / "sub"));
  EXPECT_EQ(rsync_differences(), std::vector<std::string>{});

  // A delete facing an edit stays a conflict, and neither copy goes.
  rule_.conflict_policy = "local";
  save();
  fs::remove(local_ / "f1");
  make_file(remote_ / "f1", 9, kSomeTime + 50);
  s = run_until_conflict("f1");
  EXPECT_EQ(status(s), "conflict");
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{{"f1", "failed: " + std::string(kRuleConflictMessage)}}));
  EXPECT_TRUE(fs::exists(remote_ / "f1"));
}

TEST_F(RuleRun, WithoutPropagatedDeletesADeletedFileIsAConflict) {
  make_file(local_ / "keep.txt", 4);
  make_file(remote_ / "keep.txt", 4);
  make_file(local_ / "other.txt", 4);
  make_file(remote_ / "other.txt", 4);
  save();
  ASSERT_EQ(status(run()), "watching");
  fs::remove(remote_ / "keep.txt");
  const auto s = run_until_conflict("keep.txt");
  EXPECT_EQ(status(s), "conflict");
  EXPECT_TRUE(fs::exists(local_ / "keep.txt"));
}

TEST_F(RuleRun, AnUnfinishedTransferOfTheRuleHoldsItsRunsBack) {
  make_file(local_ / "a.txt");
  save();
  auto [id, entry] = sftp::register_new_transfer();
  entry->presentation.set(sftp::Presentation{.task_id = rule_owner_text(rule_.id)});
  auto s = run();
  EXPECT_EQ(status(s), "error");
  EXPECT_EQ(s.error, "error.fallback: " + std::string(kWaitingRuleTransferMessage));
  EXPECT_FALSE(fs::exists(remote_ / "a.txt"));
  entry->done = true;
  s = run();
  EXPECT_EQ(status(s), "watching");
  EXPECT_TRUE(fs::exists(remote_ / "a.txt"));
  sftp::remove_transfer(id);
}

TEST_F(RuleRun, TheSchedulerStartsARunAndTheRuleIsDueAgainAfterItsInterval) {
  set_rule_run_starter(start_sync_rule_run);
  make_file(local_ / "a.txt");
  save();
  const std::string session = session_id();
  set_rule_session_finder([session](std::string_view) { return std::optional<std::string>(session); });

  // A claim on the same folder (a transfer, a compare) keeps the rule waiting.
  {
    auto held = sftp::try_claim_scope(sftp::build_scope_claim(session, rule_.host_id, local_.string(), ""), false);
    ASSERT_TRUE(held);
    run_rule_scheduler_pass(sync_rule_manager());
    host_.run_main_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(host_.events_named(std::string(kRulesEvent)).empty());
  }
  run_rule_scheduler_pass(sync_rule_manager());
  auto ended = host_.wait_event_named(std::string(kRulesEvent), std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload["status"], "watching") << ended->payload.dump();
  EXPECT_TRUE(fs::exists(remote_ / "a.txt"));
  // The run releases its claim on the roots (right after its event).
  std::optional<sftp::ScopeGuard> claimed;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !claimed && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    claimed = sftp::try_claim_scope(sftp::build_scope_claim(session, rule_.host_id, local_.string(), remote_.string()), true);
  EXPECT_TRUE(claimed);
  claimed.reset();

  // Not due again before its interval (2 s from the end of the run)...
  const auto after_run = std::chrono::steady_clock::now();
  host_.clear_events();
  run_rule_scheduler_pass(sync_rule_manager());
  host_.run_main_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(host_.events_named(std::string(kRulesEvent)).empty());
  // ...and due once it has passed.
  std::this_thread::sleep_until(after_run + std::chrono::milliseconds(2100));
  run_rule_scheduler_pass(sync_rule_manager());
  EXPECT_TRUE(host_.wait_event_named(std::string(kRulesEvent), std::chrono::seconds(30)));
  set_rule_run_starter(nullptr);
}

TEST_F(RuleRun, APauseDuringARunEndsItPausedAndAResumedRuleFinishesTheJob) {
  for (int i = 0; i < 150; ++i) make_file(local_ / "many" / ("f" + std::to_string(i)), 2000, kSomeTime + i);
  save();
  const std::string session = session_id();
  set_rule_session_finder([session](std::string_view) { return std::optional<std::string>(session); });
  set_rule_run_starter(start_sync_rule_run);
  host_.clear_events();
  run_rule_scheduler_pass(sync_rule_manager());
  set_rule_run_starter(nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status(snapshot()) != "syncing" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  rule_.enabled = false;
  save();  // only the switch changed: accepted while the rule runs
  EXPECT_EQ(status(snapshot()), "pausing");
  const auto ended = host_.wait_event_named(std::string(kRulesEvent), std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload["status"], "paused") << ended->payload.dump();
  EXPECT_EQ(ended->payload["remoteWatch"], Json());
  EXPECT_FALSE(sync_rule_manager().take_remote_watch_state(rule_.id)) << "a paused rule keeps no agent";

  rule_.enabled = true;
  save();
  const auto s = run_until([this](const rules::Snapshot& s) { return rsync_differences().empty(); });
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(rsync_differences(), std::vector<std::string>{});
  EXPECT_EQ(baseline().size(), 151u);
}

// The guard on real trees: the baseline is made by a first run over equal
// trees, then one side loses entries. The run deletes nothing on either side.
class GuardedRuleRun : public RuleRun {
 protected:
  void SetUp() override {
    RuleRun::SetUp();
    rule_.propagate_deletes = true;
    baseline_equal_files(4);
  }
  std::size_t remote_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(remote_), fs::directory_iterator()));
  }
};

TEST_F(GuardedRuleRun, ALocalSideThatScansEmptyDeletesNothing) {
  for (int i = 0; i < 4; ++i) fs::remove(local_ / ("f" + std::to_string(i)));
  // A full scan of both sides sees every delete at once.
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  const auto s = run();
  EXPECT_EQ(status(s), "error");
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->find("the local folder scanned empty although the rule's baseline lists 4 entries"),
            std::string::npos)
      << *s.error;
  EXPECT_EQ(remote_files(), 4u);
  EXPECT_EQ(baseline().size(), 4u);
  EXPECT_EQ(last_event()["status"], "error");
}

TEST_F(GuardedRuleRun, DeletingHalfTheBaselinedEntriesDeletesNothing) {
  fs::remove(local_ / "f0");
  fs::remove(local_ / "f1");
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  const auto s = run();
  EXPECT_EQ(status(s), "error");
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->find("would delete 2 of the 4 entries the rule's baseline lists on the remote side"),
            std::string::npos)
      << *s.error;
  EXPECT_EQ(remote_files(), 4u);
}

}  // namespace
}  // namespace pallex::sync
