// A watched rule's runs against a real sshd whose log counts the SFTP
// sessions it starts: idle scheduler ticks that cost no scan, and odd or
// hostile remotes (names sync cannot carry, a root replaced by a link, no
// python3) that each leave their reason in sftp-sync.jsonl while the rule
// goes on with full scans.
#include "rule_run_fixture.hpp"
#include "watch_diagnostics.hpp"

#include "sync/limits.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

using namespace testing;

class WatchedRuleRun : public RuleRun {
 protected:
  using Line = core::RecordJson;

  void SetUp() override {
    RuleRun::SetUp();
    (void)diagnostics_path();
    pallex::testing::SshdOptions options;
    options.log_level = "VERBOSE";
    options.extra_config = extra_config();
    sshd_ = std::make_unique<pallex::testing::SshdFixture>(std::move(options));
  }
  void TearDown() override {
    set_rule_run_starter(nullptr);
    // The rule's agent goes before the session's check of its channels.
    (void)sync_rule_manager().take_remote_watch_state(rule_.id);
    watch_timing() = WatchTiming{};
    RuleRun::TearDown();
  }
  virtual std::vector<std::string> extra_config() const { return {}; }

  // The diagnostics lines of this rule's runs written since the previous call.
  std::vector<Line> new_lines() { return lines_.take_new(rule_owner_text(rule_.id)); }
  static std::vector<std::string> names(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["event"].get<std::string>());
    return out;
  }
  // The details of the first line of `event`, or null.
  static Line details_of(const std::vector<Line>& lines, const std::string& event) {
    for (const auto& l : lines)
      if (l["event"] == event) return l["details"];
    return Line();
  }
  static std::vector<std::string> full_scan_reasons(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l["event"] == "remote_scan" && l["details"]["mode"] == "full") out.push_back(l["details"]["reason"]);
    return out;
  }

  std::size_t sftp_sessions() const { return sftp_sessions_started(*sshd_); }

  DiagnosticsLines lines_;
};

TEST_F(WatchedRuleRun, AMinuteOfIdleSchedulerTicksCostsNoScanAndNoSftpSession) {
  for (const char* p : {"a.txt", "d/b.txt"}) {
    make_file(local_ / p, 4);
    make_file(remote_ / p, 4);
  }
  save();
  auto s = run();
  ASSERT_EQ(status(s), "watching") << last_event().dump();
  ASSERT_EQ(s.remote_watch, rules::RemoteWatchMode::Active);
  const auto settled = run();
  new_lines();
  const std::size_t sessions = sftp_sessions();

  // The scheduler's own passes, one every period, for a minute (the period is
  // fixed: the rule's runs come every interval of 2 s, about 20 of them).
  const std::string session = session_id();
  set_rule_session_finder([session](std::string_view) { return std::optional<std::string>(session); });
  set_rule_run_starter(start_sync_rule_run);
  host_.clear_events();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    run_rule_scheduler_pass(sync_rule_manager());
    std::this_thread::sleep_for(kRuleSchedulerPeriod);
  }
  set_rule_run_starter(nullptr);
  // (A run started by the last pass may still end: it is idle as well.)
  host_.run_main_for(std::chrono::seconds(1));

  const auto runs = host_.events_named(std::string(kRulesEvent));
  EXPECT_GE(runs.size(), 10u) << "the scheduler started too few runs";
  for (const auto& e : runs) EXPECT_EQ(e.payload["status"], "watching") << e.payload.dump();
  EXPECT_EQ(sftp_sessions(), sessions) << "an idle run opened an SFTP session";
  const auto lines = new_lines();
  const auto events = names(lines);
  EXPECT_EQ(std::count(events.begin(), events.end(), "remote_scan"), 0) << Line(lines).dump();
  for (const auto& e : host_.events_named("sync://progress"))
    ADD_FAILURE() << "an idle run reported progress: " << e.payload.dump();
  s = snapshot();
  EXPECT_EQ(s.last_run, settled.last_run);
  EXPECT_EQ(s.remote_watch, rules::RemoteWatchMode::Active);
}

// A watched rule whose first run has started its agent.
class WatchingRuleRun : public WatchedRuleRun {
 protected:
  void start_watching() {
    make_file(local_ / "ok.txt", 4);
    make_file(remote_ / "ok.txt", 4);
    save();
    ASSERT_EQ(status(run()), "watching");
    ASSERT_EQ(snapshot().remote_watch, rules::RemoteWatchMode::Active);
    new_lines();
    watch_timing().agent_restart_backoff = std::chrono::milliseconds(500);
  }
};

// A name with a backslash that the agent reports: it is listed as skipped
// at once, from the agent's report alone (no scan, no SFTP session), and the
// agent goes on watching; the rest of the tree still syncs.
TEST_F(WatchingRuleRun, ABackslashNameIsListedAsSkippedFromTheAgentsReportAlone) {
  start_watching();
  const std::size_t sessions = sftp_sessions();
  const std::string name = "back\\slash.txt";
  make_file(remote_ / name, 5, kSomeTime + 10);
  const auto skipped = [&](const rules::Snapshot& s) {
    return std::any_of(s.results.begin(), s.results.end(), [&](const core::PathResult& r) {
      return r.path == name && r.outcome == core::PathOutcome::Skipped && r.message == std::string(kUnsupportedNameMessage);
    });
  };
  auto s = run_until(skipped);
  EXPECT_TRUE(skipped(s)) << last_event().dump();
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(s.remote_watch, rules::RemoteWatchMode::Active);
  EXPECT_EQ(sftp_sessions(), sessions) << "the report of an unsupported name needs no scan";
  EXPECT_EQ(new_lines(), std::vector<Line>{});
  EXPECT_FALSE(fs::exists(local_ / name));

  // An edit beside it is carried as usual, and the name stays listed.
  make_file(remote_ / "ok.txt", 7, kSomeTime + 20);
  s = run_until([&](const rules::Snapshot&) { return fs::file_size(local_ / "ok.txt") == 7; });
  EXPECT_EQ(fs::file_size(local_ / "ok.txt"), 7u) << last_event().dump();
  EXPECT_EQ(s.remote_watch, rules::RemoteWatchMode::Active);
  for (const auto& line : rsync_differences()) EXPECT_NE(line.find("slash.txt"), std::string::npos) << line;
  // A full rescan lists it the same way.
  host_.ok("sync_rule_scan", Json{{"ruleId", rule_.id}});
  s = run();
  EXPECT_TRUE(skipped(s)) << last_event().dump();
  EXPECT_EQ(status(s), "watching");
}

// A name that is not UTF-8: the agent's reply carries it as a lone surrogate,
// which is no JSON text this side reads; the full scan that follows lists the
// name as skipped (its bytes shown as "\xHH") and syncs the rest.
TEST_F(WatchingRuleRun, ANameThatIsNotUtf8FailsThePollAndTheFullScanListsItByName) {
  start_watching();
  const fs::path odd = remote_ / "bad-\xff\xfe.txt";
  make_file(odd, 5, kSomeTime + 10);
  make_file(remote_ / "beside.txt", 6, kSomeTime + 10);
  const auto listed = [](const rules::Snapshot& s) {
    return std::any_of(s.results.begin(), s.results.end(), [](const core::PathResult& r) {
      return r.path == "bad-\\xff\\xfe.txt" && r.message == std::string(kUnsupportedNameMessage);
    });
  };
  auto s = run_until([&](const rules::Snapshot& s) { return listed(s) && fs::exists(local_ / "beside.txt"); });
  EXPECT_TRUE(listed(s)) << last_event().dump();
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  auto lines = new_lines();
  EXPECT_EQ(details_of(lines, "watch_poll_failed")["reason"], "invalid_reply") << Line(lines).dump();
  EXPECT_EQ(full_scan_reasons(lines), std::vector<std::string>{"watch_poll_failed"}) << Line(lines).dump();
  EXPECT_TRUE(fs::exists(local_ / "beside.txt"));
  EXPECT_TRUE(fs::exists(local_ / "ok.txt"));
}

TEST_F(WatchedRuleRun, ARemoteRootReplacedByALinkResetsTheAgentAndTheRunDeletesNothing) {
  rule_.propagate_deletes = true;
  baseline_equal_files(4);
  ASSERT_EQ(snapshot().remote_watch, rules::RemoteWatchMode::Active);
  new_lines();

  // The root moves away and a link to an empty folder takes its name.
  fs::rename(remote_, base_ / "moved");
  fs::create_directory(base_ / "empty");
  give_to_test_user(base_ / "empty");
  fs::create_directory_symlink(base_ / "empty", remote_);
  auto s = run_until_status("error");
  EXPECT_EQ(status(s), "error");
  EXPECT_EQ(s.error, "error.fallback: sync root must be a real directory") << last_event().dump();
  const auto lines = new_lines();
  EXPECT_EQ(details_of(lines, "watch_reset")["reason"], "root_changed") << Line(lines).dump();
  EXPECT_EQ(full_scan_reasons(lines), std::vector<std::string>{"watch_reset"}) << Line(lines).dump();
  EXPECT_EQ(details_of(lines, "watch_start_failed")["reason"], "sftp_root_alias") << Line(lines).dump();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(local_ / ("f" + std::to_string(i)))) << i;
  EXPECT_EQ(baseline().size(), 4u);

  // The rule keeps failing the same way, never deleting, until the root is back.
  EXPECT_EQ(status(run()), "error");
  fs::remove(remote_);
  fs::rename(base_ / "moved", remote_);
  s = run_until_status("watching");
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(rsync_differences(), std::vector<std::string>{});
}

// A host whose search path holds no python3.
class RuleRunWithoutPython : public WatchedRuleRun {
 protected:
  std::vector<std::string> extra_config() const override { return {"SetEnv PATH=/nonexistent"}; }
};

TEST_F(RuleRunWithoutPython, TheRuleSyncsByPollingAndRetriesTheAgentAfterTheBackOff) {
  make_file(local_ / "up.txt", 4, kSomeTime);
  make_file(remote_ / "down.txt", 5, kSomeTime);
  save();
  auto s = run();
  EXPECT_EQ(status(s), "watching") << last_event().dump();
  EXPECT_EQ(s.remote_watch, rules::RemoteWatchMode::Polling);
  EXPECT_EQ(rsync_differences(), std::vector<std::string>{});
  auto lines = new_lines();
  EXPECT_EQ(details_of(lines, "watch_start_failed")["reason"], "helper_command_missing") << Line(lines).dump();
  EXPECT_EQ(full_scan_reasons(lines), std::vector<std::string>{"initial_inventory"});

  // Within the back-off every run scans the remote side whole, and sees a remote edit.
  make_file(remote_ / "down.txt", 6, kSomeTime + 10);
  s = run();
  EXPECT_EQ(fs::file_size(local_ / "down.txt"), 6u) << last_event().dump();
  lines = new_lines();
  EXPECT_EQ(full_scan_reasons(lines), std::vector<std::string>{"polling_fallback"});
  EXPECT_EQ(details_of(lines, "watch_start_failed"), Line()) << "a start was tried within the back-off";
  EXPECT_EQ(s.remote_watch, rules::RemoteWatchMode::Polling);
}

}  // namespace
}  // namespace pallex::sync
