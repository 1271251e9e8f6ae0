// A rule's run on real folders, the remote one served by a real sshd on
// loopback whose python3 runs the watch agent: what it decides and applies,
// what it keeps (baseline, journal, status on "sync://rules"), and the
// guards that make it delete nothing.
#include "rule_run_fixture.hpp"

#include "sftp/session.hpp"
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "sync/decisions/rule_decisions.hpp"
#include "sync/run/mass_deletion_guard.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

using namespace testing;
using Json = core::Json;

// ---- the guard as a table ----

const sftp::Identity F{"file", 3, 100, std::nullopt};

const sftp::Identity D{"dir", 0, 100, std::nullopt};

struct GuardCase {
  const char* what;
  int local_files, remote_files;  // entries the scans found ("f0", "f1" ...)
  int baselined;                  // files the baseline lists on both sides
  int remote_deletes, local_deletes;
  int baselined_folders = 0;      // folders "g0", "g1" ... on both sides
  int remote_folder_deletes = 0;
  bool stops = false;
};

const GuardCase kGuardCases[] = {
    {"first run, nothing baselined", 0, 5, 0, 0, 0, 0, 0, false},
    {"local side scanned empty", 0, 4, 4, 0, 0, 0, 0, true},
    {"remote side scanned empty", 4, 0, 4, 0, 0, 0, 0, true},
    {"one of four deleted remotely by the plan", 3, 4, 4, 1, 0, 0, 0, false},
    {"two of four deleted remotely: half", 2, 4, 4, 2, 0, 0, 0, true},
    {"two of four deleted locally: half", 4, 2, 4, 0, 2, 0, 0, true},
    {"one of three deleted", 2, 3, 3, 1, 0, 0, 0, false},
    {"two of five deleted", 5, 3, 5, 0, 2, 0, 0, false},
    {"one file of two: half", 1, 2, 2, 1, 0, 0, 0, true},
    {"every file, the many folders kept", 0, 4, 4, 4, 0, 12, 0, true},
    {"two files of four and one folder of twelve", 2, 4, 4, 1, 0, 12, 1, false},
    {"half the folders, no file", 4, 4, 4, 0, 0, 4, 2, true},
    {"one folder of three", 4, 4, 4, 0, 0, 3, 1, false},
};

TEST(MassDeletionGuard, StopsARunThatLooksLikeALostTree) {
  for (const auto& c : kGuardCases) {
    SCOPED_TRACE(c.what);
    Inventory local, remote;
    BaselineMap baseline;
    for (int i = 0; i < c.local_files; ++i) local.emplace("f" + std::to_string(i), F);
    for (int i = 0; i < c.remote_files; ++i) remote.emplace("f" + std::to_string(i), F);
    for (int i = 0; i < c.baselined; ++i) baseline.emplace("f" + std::to_string(i), Baseline{F, F});
    for (int i = 0; i < c.baselined_folders; ++i) {
      local.emplace("g" + std::to_string(i), D);
      remote.emplace("g" + std::to_string(i), D);
      baseline.emplace("g" + std::to_string(i), Baseline{D, D});
    }
    RuleDecisions decisions;
    for (int i = 0; i < c.remote_deletes; ++i) decisions.uploads.push_back({"f" + std::to_string(i), ChangeAction::Delete, 3, false});
    for (int i = 0; i < c.remote_folder_deletes; ++i)
      decisions.uploads.push_back({"g" + std::to_string(i), ChangeAction::Delete, 0, true});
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

TEST_F(RuleRun, BothSidesEditedToTheSameSizeAndSecondAreAConflictUnlessTheirBytesAreEqual) {
  for (const char* p : {"x.txt", "y.txt"}) {
    make_file(local_ / p, 4);
    make_file(remote_ / p, 4);
  }
  save();
  ASSERT_EQ(status(run()), "watching");
  // Different bytes of one size within one second on x.txt; the same bytes on y.txt.
  write_file(local_ / "x.txt", "local edit", kSomeTime + 10);
  write_file(remote_ / "x.txt", "other edit", kSomeTime + 10);
  write_file(local_ / "y.txt", "same words", kSomeTime + 10);
  write_file(remote_ / "y.txt", "same words", kSomeTime + 10);
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  auto s = run();
  EXPECT_EQ(status(s), "conflict");
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{{"x.txt", "failed: " + std::string(kRuleConflictMessage)}}));
  EXPECT_EQ(baseline().at("x.txt").local->size, 4u) << "a conflict keeps its old entry";
  EXPECT_EQ(baseline().at("y.txt").local->size, 10u) << "equal bytes settle the path";
  // The next edit of one side is no reason to overwrite the other copy.
  write_file(local_ / "x.txt", "local edit again", kSomeTime + 20);
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  s = run();
  EXPECT_EQ(status(s), "conflict");
  EXPECT_EQ(pallex::testing::read_file(remote_ / "x.txt"), "other edit");
  EXPECT_EQ(pallex::testing::read_file(local_ / "x.txt"), "local edit again");
}

// A save refuses such a root; one replaced by a link after the save stops the run.
TEST_F(RuleRun, ALocalRootThatIsALinkStopsTheRun) {
  save();
  fs::remove(local_);
  fs::create_directory(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", local_);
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

// One name that is not UTF-8 or one folder a side may not read holds no
// run back: the path is listed as skipped by name and the rest syncs.
TEST_F(RuleRun, APathItCannotCarryOrReadIsListedAndTheRestSyncs) {
  make_file(local_ / "ok.txt", 4);
  make_file(remote_ / "ok.txt", 4);
  save();
  ASSERT_EQ(status(run()), "watching");
  make_file(local_ / "bad\xff.txt");
  make_file(local_ / "new.txt", 5);
  make_file(remote_ / "closed/secret");
  make_file(local_ / "closed/mine");
  hand_over();
  // The test user may not enter a folder of root's with mode 000.
  ASSERT_EQ(::lchown((remote_ / "closed").c_str(), 0, 0), 0);
  fs::permissions(remote_ / "closed", fs::perms::none);
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  const auto s = run();
  fs::permissions(remote_ / "closed", fs::perms::owner_all);
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{
                             {"bad\\xff.txt", "skipped: unsupported file name; never synced"},
                             {"closed", "skipped: permission denied; left out on both sides"},
                             {"new.txt", "completed"}}))
      << last_event().dump();
  EXPECT_TRUE(fs::exists(remote_ / "new.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "closed/mine"));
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
  // Three folders: deleting one of them is less than half of the folders.
  for (const char* folder : {"sub", "sub2", "sub3"}) {
    make_file(local_ / folder / "inner.txt", 4);
    make_file(remote_ / folder / "inner.txt", 4);
  }
  save();
  ASSERT_EQ(status(run()), "watching");
  ASSERT_EQ(baseline().size(), 12u);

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

TEST_F(RuleRun, AFolderDeletedOnOneSideWhileAFileIsAddedInItOnTheOtherIsAConflictOfThatFolder) {
  rule_.propagate_deletes = true;
  for (const char* p : {"x/a", "x/b", "z", "k1/f", "k2/f", "o1", "o2", "o3"}) {
    make_file(local_ / p, 4);
    make_file(remote_ / p, 4);
  }
  save();
  ASSERT_EQ(status(run()), "watching");
  fs::remove_all(local_ / "x");
  fs::remove(local_ / "z");  // an unrelated delete in the same run
  make_file(remote_ / "x/new", 7, kSomeTime + 5);
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  auto s = run();
  EXPECT_EQ(status(s), "conflict") << last_event().dump();
  // The folder is the conflict; nothing below it is deleted, the new file is
  // copied (into the folder made again for it), and the unrelated delete goes through.
  const auto got = outcomes(s);
  EXPECT_EQ(got.count("x/a") + got.count("x/b"), 0u) << last_event().dump();
  EXPECT_EQ(got.at("x/new"), "completed");
  EXPECT_EQ(got.at("z"), "completed");
  EXPECT_EQ(std::count_if(s.results.begin(), s.results.end(),
                          [](const core::PathResult& r) {
                            return r.path == "x" && r.message == std::string(kRuleConflictMessage);
                          }),
            1);
  EXPECT_TRUE(fs::exists(remote_ / "x/a"));
  EXPECT_TRUE(fs::exists(remote_ / "x/b"));
  EXPECT_EQ(fs::file_size(local_ / "x/new"), 7u);
  EXPECT_FALSE(fs::exists(remote_ / "z"));

  // The next run carries the user's deletes below the folder, which is kept
  // with what was added to it: no failure of the last run holds deletes back.
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  s = run();
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_FALSE(fs::exists(remote_ / "x/a"));
  EXPECT_EQ(fs::file_size(remote_ / "x/new"), 7u);
  EXPECT_EQ(rsync_differences(), std::vector<std::string>{});
}

TEST_F(RuleRun, AFolderRenamedWhileTheRuleUploadsItIsNotBroughtBackUnderItsOldName) {
  for (int i = 0; i < 40; ++i) make_file(local_ / "old" / ("f" + std::to_string(i)), 10'000, kSomeTime + i);
  save();
  // Slow enough that the rename lands between two of the folder's copies.
  ASSERT_TRUE(sftp::apply_transfer_limits(sftp::Limits{.bytes_per_second = 100'000}).ok());
  start_run();
  const auto copied = [&] {
    std::size_t n = 0;
    if (fs::exists(remote_ / "old"))
      for (const auto& e : fs::directory_iterator(remote_ / "old")) n += e.path().extension() != ".pallex-part";
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (copied() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  fs::rename(local_ / "old", local_ / "new");
  const std::size_t before_rename = copied();
  const auto ended = host_.wait_event_named(std::string(kRulesEvent), std::chrono::seconds(60));
  ASSERT_TRUE(sftp::apply_transfer_limits(sftp::Limits{}).ok());
  ASSERT_TRUE(ended);
  ASSERT_GE(before_rename, 3u);
  ASSERT_LT(copied(), 40u) << "the rename came too late to test anything";
  std::vector<std::string> completed;
  for (const auto& r : ended->payload["results"])
    if (r["outcome"] == "completed" && r["path"].get<std::string>().starts_with("old/"))
      completed.push_back(r["path"]);
  ASSERT_FALSE(completed.empty()) << ended->payload.dump();
  for (const auto& path : completed) EXPECT_EQ(baseline().count(path), 1u) << path << " is in the baseline";

  // The next run sees those copies deleted locally (a conflict: deletes are
  // not propagated), never as new on the remote side.
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  const auto s = run();
  EXPECT_FALSE(fs::exists(local_ / "old")) << last_event().dump();
  EXPECT_EQ(outcomes(s)[completed.front()], "failed: " + std::string(kRuleConflictMessage));
  EXPECT_EQ(outcomes(s)["new/f39"], "completed");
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

// The rule's transfers in the queue, finished or not.
std::vector<std::shared_ptr<sftp::TransferEntry>> queued_transfers_of(const std::string& owner) {
  std::vector<std::shared_ptr<sftp::TransferEntry>> out;
  for (const auto& [id, entry] : sftp::snapshot_transfer_registry())
    if (entry->presentation.copy().task_id == owner) out.push_back(entry);
  return out;
}

TEST_F(RuleRun, FinishedTransfersLeaveTheQueueOnceTheRunOrTheBaselineTookThem) {
  const std::string owner = rule_owner_text(rule_.id);
  make_file(local_ / "a.txt", 10, kSomeTime);
  make_file(local_ / "d/b.txt", 20, kSomeTime + 1);
  save();
  auto s = run();
  ASSERT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(outcomes(s).size(), 3u);
  EXPECT_TRUE(queued_transfers_of(owner).empty()) << "the apply's results took the finished transfers";

  // A transfer of the rule that finished after its run ended: the next run's
  // baseline takes it, and then the queue lets it go.
  make_file(local_ / "late.txt", 5, kSomeTime + 2);
  make_file(remote_ / "late.txt", 5, kSomeTime + 2);
  auto [id, entry] = sftp::register_new_transfer();
  sftp::TransferSpec spec;
  spec.direction = sftp::TransferDirection::Upload;
  spec.kind = sftp::TransferKind::File;
  spec.local_path = (local_ / "late.txt").string();
  spec.remote_path = (remote_ / "late.txt").string();
  const sftp::Identity late{"file", 5, kSomeTime + 2, std::nullopt};
  spec.sync_guard = sftp::Guard{local_.string(), remote_.string(), "late.txt", late, std::nullopt};
  entry->spec.set(spec);
  entry->presentation.set(sftp::Presentation{.task_id = owner});
  entry->done = true;
  s = run_until([&](const rules::Snapshot&) { return queued_transfers_of(owner).empty(); });
  EXPECT_TRUE(queued_transfers_of(owner).empty()) << "the baseline took it";
  EXPECT_EQ(baseline().count("late.txt"), 1u);
}

TEST_F(RuleRun, TheLookAtWhatARunPlacedTakesASessionItsTransfersLeftIdle) {
  make_file(local_ / "a.txt", 10, kSomeTime);
  make_file(local_ / "b.txt", 20, kSomeTime + 1);
  save();
  sftp::close_idle_sftp_sessions();
  const std::uint64_t before = sftp::sftp_sessions_opened();
  auto s = run();
  ASSERT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(outcomes(s), (std::map<std::string, std::string>{{"a.txt", "completed"}, {"b.txt", "completed"}}));
  // The remote side's scan, the apply's look at its roots and the lane that
  // carried both files: the look at what the run placed opens none of its
  // own, and leaves the one it took idle again.
  EXPECT_EQ(sftp::sftp_sessions_opened() - before, 3u);
  EXPECT_GE(sftp::idle_sftp_sessions_kept(), 1u);
  EXPECT_EQ(baseline().size(), 2u);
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
  const auto after_run = std::chrono::steady_clock::now();  // the run ended before its event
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
  host_.clear_events();
  run_rule_scheduler_pass(sync_rule_manager());
  host_.run_main_for(std::chrono::milliseconds(300));
  // (on a machine too loaded to reach this pass within the interval, a run is due by now)
  if (const auto early = host_.events_named(std::string(kRulesEvent));
      std::chrono::steady_clock::now() < after_run + std::chrono::milliseconds(1900))
    EXPECT_TRUE(early.empty()) << early.front().payload.dump();
  // ...and due once it has passed.
  std::this_thread::sleep_until(after_run + std::chrono::milliseconds(2100));
  run_rule_scheduler_pass(sync_rule_manager());
  EXPECT_TRUE(host_.wait_event_named(std::string(kRulesEvent), std::chrono::seconds(30)));
  set_rule_run_starter(nullptr);
}

TEST_F(RuleRun, APauseDuringARunEndsItPausedAndAResumedRuleFinishesTheJob) {
  for (int i = 0; i < 150; ++i) make_file(local_ / "many" / ("f" + std::to_string(i)), 2000, kSomeTime + i);
  save();
  start_run();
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
  EXPECT_NE(s.error->find("would delete 2 of the 4 files the rule's baseline lists on the remote side"),
            std::string::npos)
      << *s.error;
  EXPECT_EQ(remote_files(), 4u);
}

TEST_F(RuleRun, FilesDeletedUnderKeptFoldersCountAgainstTheBaselinedFilesAlone) {
  // 100 files, each three folders deep: 400 baselined entries, of which 100 files.
  rule_.propagate_deletes = true;
  for (int i = 0; i < 100; ++i) {
    const std::string p = "d" + std::to_string(i) + "/e/f/file.txt";
    make_file(local_ / p, 4);
    make_file(remote_ / p, 4);
  }
  save();
  ASSERT_EQ(status(run()), "watching");
  ASSERT_EQ(baseline().size(), 400u);
  for (int i = 0; i < 100; ++i) fs::remove(local_ / ("d" + std::to_string(i) + "/e/f/file.txt"));
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  const auto s = run();
  EXPECT_EQ(status(s), "error");
  ASSERT_TRUE(s.error);
  EXPECT_NE(s.error->find("would delete 100 of the 100 files the rule's baseline lists on the remote side"),
            std::string::npos)
      << *s.error;
  EXPECT_TRUE(fs::exists(remote_ / "d7/e/f/file.txt"));
  EXPECT_EQ(baseline().size(), 400u);
}

}  // namespace
}  // namespace pallex::sync
