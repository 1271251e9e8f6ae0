// The remote watch driver against a real sshd on loopback whose python3 runs
// the agent: what an idle watching rule costs, what a remote edit rescans,
// and each fallback to a full scan with the reason the diagnostics log gives.
// SFTP work is counted on the server: sshd logs every SFTP session it starts.
#include "tree_fixture.hpp"
#include "watch_diagnostics.hpp"

#include "core/json_record.hpp"
#include "support/files.hpp"
#include "sync/diagnostics/sync_diagnostics.hpp"
#include "sync/run/kept_scan.hpp"
#include "sync/watch/remote_watch.hpp"
#include "sync/watch/watch_helper.hpp"
#include "sync/watch/watch_limits.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace pallex::sync {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using Json = core::RecordJson;

// In byte order the space, "-" and "." sort before "/", so "a b", "a-b" and "a.txt" stand between
// "a" and "a/b". A removal that ended at the first name outside the subtree would leave "a/b"
// behind, and one that compared bare prefixes would take "ab" too.
TEST(KeptScan, ASubtreeIsThePathAndWhatLiesBelowIt) {
  const sftp::Identity f{"file", 1, std::nullopt, std::nullopt};
  Inventory inventory;
  for (const char* p : {"a", "a b", "a-b", "a.txt", "a/b", "a/b/c", "ab", "b", "b/a"}) inventory.emplace(p, f);
  remove_identity_subtree(inventory, "a");
  Inventory expected;
  for (const char* p : {"a b", "a-b", "a.txt", "ab", "b", "b/a"}) expected.emplace(p, f);
  EXPECT_EQ(inventory, expected);

  // The skipped list holds "x/y" but no entry for "x" itself, so the removal has to match by path
  // and cannot rely on finding the folder first.
  SkippedEntries skipped;
  merge_skipped_entries(skipped, {{"x/y", std::nullopt, core::PathOutcome::Skipped, "excluded by rule"},
                                  {"w", std::nullopt, core::PathOutcome::Skipped, "excluded by rule"}});
  remove_entry_subtree(skipped, "x");
  ASSERT_EQ(skipped.size(), 1u);
  // "b" is still in the inventory as a file, so this checks that a merge replaces an entry of the
  // same path, while "c" is simply added.
  merge_inventory_entries(inventory, {{"b", {"dir", 0, std::nullopt, std::nullopt}}, {"c", f}});
  const TreeScan listed = list_inventory_entries(KeptScan{inventory, skipped});
  EXPECT_EQ(listed.inventory.at("b").kind, "dir");
  EXPECT_EQ(listed.inventory.count("c"), 1u);
  ASSERT_EQ(listed.skipped.size(), 1u);
  EXPECT_EQ(listed.skipped[0].path, "w");
}

// Tests call the driver through run() on one state_ that lives across calls, so the agent, the
// cached inventory, the rule's own writes and the back-off deadline carry over from run to run as
// they would for a real rule. Tests also edit state_ directly to set up a situation without
// waiting for it.
class RemoteWatchDriver : public TreePair {
 protected:
  void SetUp() override {
    TreePair::SetUp();
    // The timing values are shared by the whole program and some tests shorten them, so they are
    // put back to the defaults both here and in TearDown.
    watch_timing() = WatchTiming{};
    (void)diagnostics_path();
    pallex::testing::SshdOptions options;
    // sshd does not log session starts at its default level; without this setting sftp_sessions()
    // would have nothing to count.
    options.log_level = "VERBOSE";
    options.extra_config = extra_config();
    sshd_ = std::make_unique<pallex::testing::SshdFixture>(std::move(options));
    // The operation id carries the test's name, so new_lines() can pick this test's lines out of a
    // log that others write to as well.
    op_id_ = std::string("sync-rule:") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    state_ = RemoteWatchState{};  // the agent's channel goes before the session's check
    watch_timing() = WatchTiming{};
    TreePair::TearDown();
  }
  // SetUp calls this rather than a constructor, so a derived class's override takes effect and may
  // use base_, which exists by then.
  virtual std::vector<std::string> extra_config() const { return {}; }

  // The result has three forms: an error, an empty optional when the poll found nothing to rescan,
  // and a scan. An empty root means remote_, and a missing session means the fixture's own.
  core::Result<std::optional<TreeScan>> run(std::optional<std::string> session = std::nullopt,
                                             std::string root = {}) {
    RemoteWatchRequest request{root.empty() ? remote_.string() : root, {"*.log"}, op_id_, core::new_cancel_flag(),
                               session ? *session : session_id(), watching_};
    // The flag is raised before the driver starts, so a cancelled run meets it at its first check
    // and the test needs no second thread.
    if (cancelled_) request.cancel->store(true);
    return core::block_on(watch_remote_root(state_, std::move(request)));
  }
  // Throws instead of using ASSERT macros, which work only in functions returning void; the test
  // framework reports the exception as a failure of the test.
  TreeScan fresh_run(std::optional<std::string> session = std::nullopt) {
    auto got = run(std::move(session));
    if (!got) throw std::runtime_error(core::fmt_app_error(got.error()));
    if (!*got) throw std::runtime_error("no fresh scan");
    return std::move(**got);
  }

  // The diagnostics lines of this test's operation written since the previous call.
  std::vector<Json> new_lines() { return lines_.take_new(op_id_); }
  // Takes the lines just as new_lines() does, so a test can ask for the events or for the full
  // lines of a run, not both.
  std::vector<std::string> new_events() {
    std::vector<std::string> out;
    for (const auto& line : new_lines()) out.push_back(line["event"].get<std::string>());
    return out;
  }
  // watchEnabled is fixed to true here; the test that switches watching off spells out its own
  // line.
  static Json full_scan(const char* reason) {
    return {{"event", "remote_scan"}, {"details", {{"mode", "full"}, {"reason", reason}, {"watchEnabled", true}}}};
  }
  static Json full_scan_finished(std::size_t entries) {
    return {{"event", "remote_scan_finished"},
            {"details", {{"mode", "full"}, {"entries", entries}, {"errorCode", nullptr}}}};
  }
  static Json event(const char* name, Json details = Json::object()) { return {{"event", name}, {"details", details}}; }

  // SFTP sessions the server has opened so far.
  std::size_t sftp_sessions() const { return sftp_sessions_started(*sshd_); }

  std::string op_id_;
  bool watching_ = true;
  bool cancelled_ = false;
  RemoteWatchState state_;
  DiagnosticsLines lines_;
};

TEST_F(RemoteWatchDriver, AnIdleWatchingRuleCostsOnePollAndNoScan) {
  make_file(remote_ / "a/b/f", 3);
  make_file(remote_ / "top", 1);
  const TreeScan first = fresh_run();
  // The four entries are "a", "a/b", "a/b/f" and "top": folders count as entries too.
  EXPECT_EQ(first.inventory.size(), 4u);
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("initial_inventory"), event("watch_started"),
                                            full_scan_finished(4)}));
  ASSERT_TRUE(state_.agent);
  EXPECT_EQ(state_.session_id, session_id());
  EXPECT_EQ(state_.cache.entries, first.inventory);

  const std::size_t sessions = sftp_sessions();
  EXPECT_EQ(sessions, 1u) << "the agent's start and the scan share one SFTP session";
  for (int i = 0; i < 20; ++i) {
    auto idle = run();
    ASSERT_TRUE(idle) << core::fmt_app_error(idle.error());
    EXPECT_FALSE(*idle) << "poll " << i;
  }
  EXPECT_EQ(sftp_sessions(), sessions) << "idle polls opened an SFTP session";
  EXPECT_TRUE(new_lines().empty());
  EXPECT_TRUE(state_.agent);
}

TEST_F(RemoteWatchDriver, ARemoteEditRescansOnlyWhatTheAgentReported) {
  make_file(remote_ / "a/b/f", 3);
  make_file(remote_ / "a/other", 2);
  make_file(remote_ / "z", 1);
  fresh_run();
  // Discards the first run's lines, so that the comparison below sees the edit's run alone.
  new_lines();
  const std::size_t sessions = sftp_sessions();

  // An edit deep in a known folder, a new folder with a file in it, an
  // excluded file, a name sync cannot carry, and a path the rule itself
  // wrote (gone by now).
  make_file(remote_ / "a/b/f", 30, kSomeTime + 5);
  make_file(remote_ / "d/g", 4);
  make_file(remote_ / "noise.log", 1);
  make_file(remote_ / "back\\slash", 1);
  // No such file exists on the server, so the rescan finds nothing at this path and the inventory
  // must not gain an entry for it.
  state_.own_writes = {"written-by-sync"};
  const TreeScan edited = fresh_run();
  // One more session covers the whole incremental rescan, however many paths it looks at.
  EXPECT_EQ(sftp_sessions(), sessions + 1);
  EXPECT_EQ(edited.inventory.at("a/b/f").size, 30u);
  EXPECT_EQ(edited.inventory.at("a/b/f").modified, std::uint64_t(kSomeTime + 5));
  EXPECT_EQ(edited.inventory.at("d").kind, "dir");
  EXPECT_EQ(edited.inventory.at("d/g").size, 4u) << "a new folder is rescanned as a whole";
  EXPECT_EQ(edited.inventory.count("noise.log"), 0u);
  // The seven are "a", "a/b", "a/b/f", "a/other", "d", "d/g" and "z". The name with the backslash
  // is reported under skipped instead, and the excluded file appears in neither list.
  EXPECT_EQ(edited.inventory.size(), 7u);
  EXPECT_EQ(edited.inventory, state_.cache.entries);
  EXPECT_EQ(edited.skipped, (std::vector<core::PathResult>{{"back\\slash", std::nullopt, core::PathOutcome::Skipped,
                                                            std::string(kUnsupportedNameMessage)}}));
  EXPECT_EQ(new_lines(), (std::vector<Json>{
                             event("remote_scan", {{"mode", "incremental"},
                                                   {"reason", "changed_paths"},
                                                   {"paths", 3},
                                                   {"notified", 4},
                                                   {"syncWrites", 1},
                                                   {"excluded", 1}}),
                             event("remote_scan_finished", {{"mode", "incremental"}, {"errorCode", nullptr}}),
                         }));
  // The rescan has used up the rule's own writes; if they stayed, later runs would look at them
  // again.
  EXPECT_TRUE(state_.own_writes.empty());
  ASSERT_TRUE(state_.agent);

  // Only excluded changes: nothing to rescan, no SFTP session.
  make_file(remote_ / "more.log", 1);
  // The result is empty just as for an idle poll, and only the diagnostics line tells the two
  // apart.
  auto ignored = run();
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(*ignored);
  EXPECT_EQ(new_lines(), std::vector<Json>{event("watch_changes_ignored", {{"reason", "excluded_paths"}, {"paths", 1}})});
  EXPECT_EQ(sftp_sessions(), sessions + 1);

  // A deleted file leaves the cache too.
  fs::remove(remote_ / "a/other");
  EXPECT_EQ(fresh_run().inventory.count("a/other"), 0u);
}

TEST_F(RemoteWatchDriver, ADistrustedAgentGivesAFullScanInTheSameRun) {
  make_file(remote_ / "f", 1);
  fresh_run();
  new_lines();

  // More changes than fit beside the rule's own writes: the agent is dropped
  // and no other starts for the back-off.
  for (std::size_t i = 0; i < kRemoteOwnWritesMaxPaths; ++i) state_.own_writes.insert("w" + std::to_string(i));
  make_file(remote_ / "g", 1);
  // Taken before the run, so the deadline lies at least one full back-off after it however long
  // the run itself takes.
  const auto before = Clock::now();
  EXPECT_EQ(fresh_run().inventory.size(), 2u);
  EXPECT_EQ(new_lines(),
            (std::vector<Json>{event("watch_poll_failed", {{"reason", "invalid_or_excess_changes"}, {"helperReason", nullptr}}),
                               full_scan("watch_poll_failed"), full_scan_finished(2)}));
  EXPECT_FALSE(state_.agent);
  ASSERT_TRUE(state_.restart_deadline);
  EXPECT_GE(*state_.restart_deadline - before, watch_timing().agent_restart_backoff);
  fresh_run();
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("polling_fallback"), full_scan_finished(2)}));

  // Once the back-off is over an agent starts again; a root swapped for
  // another folder resets it, and it starts again at once.
  state_.restart_deadline = Clock::now();
  fresh_run();
  EXPECT_EQ(new_events(), (std::vector<std::string>{"remote_scan", "watch_started", "remote_scan_finished"}));
  ASSERT_TRUE(state_.agent);
  // The rename keeps the watched folder alive under another name, while make_file below creates a
  // different folder at the old path. The agent still runs but watches the wrong folder, and "new"
  // is the one entry the next scan may find.
  fs::rename(remote_, base_ / "old");
  make_file(remote_ / "new", 1);
  give_to_test_user(remote_);
  EXPECT_EQ(fresh_run().inventory.size(), 1u);
  // Unlike a failed poll, a reset sets no back-off: the agent starts again within the same run.
  EXPECT_EQ(new_lines(), (std::vector<Json>{event("watch_reset", {{"reason", "root_changed"}}), full_scan("watch_reset"),
                                            event("watch_started"), full_scan_finished(1)}));
  EXPECT_TRUE(state_.agent);
}

TEST_F(RemoteWatchDriver, EveryFailedPollIsLoggedWithItsReasonAndScannedFully) {
  // Stand-ins for an agent that went wrong, each already "running" when the poll comes.
  struct Case {
    std::string command;
    const char* reason;
    // Filled only when the agent itself names a cause in an "unavailable" reply; in the other
    // cases the log shows null.
    Json helper_reason = nullptr;
  };
  // "read l" waits for the poll's line before answering, and a closing "cat" keeps the command
  // running, so that the reply is judged and not the command's end. The first case swallows its
  // input and never answers; the last ends without a reply.
  const Case cases[] = {
      {"cat >/dev/null", "watch_poll_timeout"},
      {R"(read l; echo '{"state":"ready"}'; cat)", "unexpected_poll_reply"},
      {R"(read l; echo '{"state":"changes","paths":["a/../../etc"]}'; cat)", "invalid_or_excess_changes"},
      {R"(read l; echo '{"state":"unavailable","reason":"filesystem_error"}')", "helper_unavailable", "filesystem_error"},
      {"read l; echo nonsense; cat", "invalid_reply"},
      {"exit 3", "helper_exited"},
  };
  make_file(remote_ / "f", 1);
  // The silent case waits out this whole limit, so it is shortened to keep the test quick.
  watch_timing().agent_exchange_limit = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    auto started = core::block_on(start_watch_helper_command(session_id(), c.command));
    ASSERT_TRUE(started) << c.command;
    // A new state clears the back-off that the previous case left behind.
    state_ = RemoteWatchState{};
    // The state has to name the session the run uses; otherwise the run would start over for a
    // changed transport instead of polling this agent.
    state_.session_id = session_id();
    state_.agent.emplace(std::move(*started));
    EXPECT_EQ(fresh_run().inventory.size(), 1u) << c.command;
    EXPECT_EQ(new_lines(), (std::vector<Json>{event("watch_poll_failed", {{"reason", c.reason}, {"helperReason", c.helper_reason}}),
                                              full_scan("watch_poll_failed"), full_scan_finished(1)}))
        << c.command;
    EXPECT_FALSE(state_.agent) << "no agent starts during the back-off";
    EXPECT_TRUE(state_.restart_deadline);
  }
}

TEST_F(RemoteWatchDriver, ANewSessionStartsOverWithTransportChanged) {
  make_file(remote_ / "f", 1);
  fresh_run();
  new_lines();
  // A second session to the same server: the files are unchanged, yet the agent and the cache
  // belong to the old session and cannot be carried over.
  auto other = ssh::testing::open_test_session(sshd());
  EXPECT_EQ(fresh_run(other->id()).inventory.size(), 1u);
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("transport_changed"), event("watch_started"),
                                            full_scan_finished(1)}));
  EXPECT_EQ(state_.session_id, other->id());
  ASSERT_TRUE(state_.agent);

  // The scheduler's step: a state follows its host's session.
  EXPECT_FALSE(reset_remote_watch(state_, other->id()));
  EXPECT_TRUE(state_.agent);
  EXPECT_TRUE(reset_remote_watch(state_, std::nullopt));
  EXPECT_FALSE(state_.agent);
  EXPECT_TRUE(state_.cache.entries.empty());
  EXPECT_EQ(state_.pending_reason, "transport_changed");
  // Dropping the agent must give its channel back to the session, which is checked while that
  // session is still open.
  EXPECT_TRUE(ssh::testing::all_channel_slots_back(*other));
  core::block_on(ssh::close_ssh_session(other));
}

TEST_F(RemoteWatchDriver, TheCacheIsReplacedByAFullScanAfterTheReconciliationTime) {
  watch_timing().remote_reconciliation = std::chrono::milliseconds(500);
  make_file(remote_ / "f", 1);
  fresh_run();
  new_lines();
  // Changed behind the agent's back: only the reconciliation sees it.
  state_.cache.entries.erase("f");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(fresh_run().inventory.count("f"), 1u);
  // There is no "watch_started" between the two lines, since the running agent outlives the
  // reconciliation.
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("periodic_reconciliation"), full_scan_finished(1)}));
  ASSERT_TRUE(state_.agent) << "the agent is kept";
  EXPECT_EQ(state_.cache.entries.count("f"), 1u);
  // With the short time still set, a slow machine could find the next run due for another full
  // scan instead of idle.
  watch_timing().remote_reconciliation = WatchTiming{}.remote_reconciliation;
  auto idle = run();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
}

TEST_F(RemoteWatchDriver, ARootReachedThroughALinkIsNeverWatched) {
  // The root itself is a folder; a folder above it is a link.
  make_file(remote_ / "f", 1);
  // The link points at the folder that contains it, so "link/remote" reaches the same files as
  // remote_ by a path that is not the real one.
  make_link(base_ / "link", base_);
  for (int i = 0; i < 2; ++i) {
    // A failed start sets a back-off; clearing it makes the second pass try the agent again and
    // fail for the same reason, instead of skipping the attempt.
    state_.restart_deadline.reset();
    auto got = run(std::nullopt, (base_ / "link" / "remote").string());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->inventory.size(), 1u);
    EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("initial_inventory"),
                                              event("watch_start_failed", {{"reason", "sftp_root_alias"}}),
                                              full_scan_finished(1)}));
    EXPECT_FALSE(state_.agent);
  }
}

TEST_F(RemoteWatchDriver, WatchingSwitchedOffOrACancelledRunStartsNoAgent) {
  make_file(remote_ / "f", 1);
  fresh_run();
  ASSERT_TRUE(state_.agent);
  new_lines();

  // A cancel seen after the poll ends the run and the agent.
  cancelled_ = true;
  auto stopped = run();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, core::AppErrorCode::SftpSyncCancelled);
  EXPECT_FALSE(state_.agent);
  EXPECT_TRUE(new_lines().empty());
  // A full scan of a cancelled run opens its session, starts nothing and scans nothing.
  EXPECT_FALSE(run());
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("initial_inventory"),
                                            event("remote_scan_finished", {{"mode", "full"},
                                                                           {"entries", nullptr},
                                                                           {"errorCode", "sftp.sync_cancelled"}})}));
  EXPECT_FALSE(state_.agent);

  // With remote watching off (the manager has dropped every state).
  cancelled_ = false;
  watching_ = false;
  state_ = RemoteWatchState{};
  // The second pass shows that a run with watching off leaves nothing behind to poll: it scans
  // fully again for the same reason.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fresh_run().inventory.size(), 1u);
    EXPECT_EQ(new_lines(), (std::vector<Json>{event("remote_scan", {{"mode", "full"}, {"reason", "watch_disabled"},
                                                                    {"watchEnabled", false}}),
                                              full_scan_finished(1)}));
    EXPECT_FALSE(state_.agent);
    EXPECT_FALSE(state_.session_id);
  }
}

// A host whose search path holds no python3.
class RemoteWatchWithoutPython : public RemoteWatchDriver {
 protected:
  // sshd sets this variable for the commands it runs, so the lookup of python3 fails while SFTP,
  // and with it the full scan, still works.
  std::vector<std::string> extra_config() const override { return {"SetEnv PATH=/nonexistent"}; }
};

TEST_F(RemoteWatchWithoutPython, TheRuleScansFullyAndRetriesAfterTheBackOff) {
  make_file(remote_ / "f", 1);
  const auto before = Clock::now();
  EXPECT_EQ(fresh_run().inventory.size(), 1u);
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("initial_inventory"),
                                            event("watch_start_failed", {{"reason", "helper_command_missing"}}),
                                            full_scan_finished(1)}));
  EXPECT_FALSE(state_.agent);
  ASSERT_TRUE(state_.restart_deadline);
  EXPECT_GE(*state_.restart_deadline - before, watch_timing().agent_restart_backoff);

  // Within the back-off: no start is tried.
  fresh_run();
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("polling_fallback"), full_scan_finished(1)}));

  // After it: tried again, and failed again.
  watch_timing().agent_restart_backoff = std::chrono::milliseconds(300);
  // The stored deadline was worked out from the old back-off, so shortening the setting is not
  // enough and the deadline is set again by hand.
  state_.restart_deadline = Clock::now() + watch_timing().agent_restart_backoff;
  std::this_thread::sleep_until(*state_.restart_deadline + std::chrono::milliseconds(50));
  fresh_run();
  // The reason stays "polling_fallback" even though a start was tried: it tells why the scan is
  // full, and the next line tells how the start went.
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("polling_fallback"),
                                            event("watch_start_failed", {{"reason", "helper_command_missing"}}),
                                            full_scan_finished(1)}));
}

// A host whose python3 never answers.
class RemoteWatchWithSilentPython : public RemoteWatchDriver {
 protected:
  std::vector<std::string> extra_config() const override {
    // The test's own folder comes first, so its python3 hides the real one; the system folders
    // stay in the path because the script needs to find cat.
    return {"SetEnv PATH=" + (base_ / "bin").string() + ":/usr/bin:/bin"};
  }
};

TEST_F(RemoteWatchWithSilentPython, AStartThatDoesNotEndInTimeIsAbandoned) {
  fs::create_directories(base_ / "bin");
  // The script starts normally but swallows its input and prints nothing, so the start fails by
  // timeout and not as a missing command.
  std::ofstream(base_ / "bin" / "python3") << "#!/bin/sh\nexec cat >/dev/null\n";
  // The commands run as the test user, not as the file's owner, and a shell script needs read
  // permission as well as execute permission to run.
  fs::permissions(base_ / "bin" / "python3", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                                 fs::perms::group_read | fs::perms::others_read);
  make_file(remote_ / "f", 1);
  watch_timing().agent_exchange_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(fresh_run().inventory.size(), 1u);
  EXPECT_EQ(new_lines(), (std::vector<Json>{full_scan("initial_inventory"),
                                            event("watch_start_failed", {{"reason", "watch_start_timeout"}}),
                                            full_scan_finished(1)}));
  EXPECT_FALSE(state_.agent);
  EXPECT_TRUE(state_.restart_deadline);
}

}  // namespace
}  // namespace pallex::sync
