// The journal flusher's pass: waiting transfers resumed once their host's
// file session (a real SSH session to a loopback sshd) is online, through the
// restart hook a test installs; owners that are no longer active; save
// failures reported once each; the speed sample.
#include "core/ids.hpp"
#include "fixtures/online_host.hpp"
#include "platform/freed_memory.hpp"
#include "journal_fixture.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/flusher/journal_flusher.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "session_fixture.hpp"
#include "ssh/hosts/publish_state.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

namespace pallex::sftp::testing {
namespace {

using core::Json;

class FlusherTest : public HostedTransferTest {
 protected:
  // The hooks installed by the tests capture locals of the test body by reference, and gtest calls
  // TearDown after that body has returned. Both hooks are emptied before the base fixture shuts
  // down, so that nothing can call into those locals any more.
  void TearDown() override {
    set_transfer_restarter({});
    set_sync_owner_check({});
    HostedTransferTest::TearDown();
  }

  // A waiting transfer, shown on `host_id` (none: no host) with an owner text.
  std::pair<std::string, std::shared_ptr<TransferEntry>> waiting(std::optional<std::string> host_id,
                                                                 std::optional<std::string> owner = std::nullopt) {
    auto added = add_transfer("old-session", core::new_uuid_v4());
    added.second->waiting_for_connection = true;
    // The host id is what lets a pass find a new session; the session id in the spec is just
    // "old-session", which the tests compare later to see whether a transfer was moved.
    added.second->presentation.with([&](Presentation& p) {
      p.host_id = host_id;
      p.task_id = owner;
    });
    return added;
  }

  std::size_t changes_of(const std::string& id) { return changed_for(id).size(); }

  // Runs one pass to its end on the test's thread, so the expectations after it see a finished
  // pass and need no waiting.
  void pass() { core::block_on(run_flusher_pass(memory_)); }

  // The passes of a test share this object, which carries what one pass must know of those before
  // it; gtest builds a new fixture per test, so it starts out fresh there.
  FlusherMemory memory_;
};

// Seven waiting transfers go through a single pass, and what differs between them is the host, the
// pause flag, the owner or the restarter's answer, so each outcome can be put down to one
// condition.
TEST_F(FlusherTest, AWaitingTransferRestartsOnItsHostsOnlineFileSession) {
  pallex::testing::SshdFixture sshd;
  auto session = ssh::testing::open_test_session(sshd);
  ASSERT_TRUE(pallex::testing::publish_file_session("flush-host", session->id()));
  // Checked up front: without an online session for the host all seven would go on waiting, and
  // the expectations below would fail for a reason outside the flusher.
  ASSERT_EQ(ssh::find_online_session("flush-host"), session->id());

  auto [resumed, e_resumed] = waiting("flush-host");
  auto [refused, e_refused] = waiting("flush-host");
  auto [no_host, e_no_host] = waiting(std::nullopt);
  auto [offline, e_offline] = waiting("no-such-host");
  auto [paused, e_paused] = waiting("flush-host");
  e_paused->pause->store(true);
  auto [inactive, e_inactive] = waiting("flush-host", "sync-rule:gone");
  auto [active, e_active] = waiting("flush-host", "sync-rule:live");
  // Says yes to one owner text. `resumed` has no owner and must restart all the same, so a missing
  // owner does not count as an inactive one.
  set_sync_owner_check([](const std::string& owner) { return owner == "sync-rule:live"; });

  std::set<std::string> restarted;
  std::size_t calls = 0;
  // Takes the ids of a pass in one call and returns one result per id in the same order; refusing
  // a single id among several shows that a failure lands on its own transfer.
  set_transfer_restarter([&](const std::vector<std::string>& ids) {
    ++calls;
    std::vector<core::Result<void>> results;
    for (const auto& id : ids) {
      restarted.insert(id);
      results.push_back(id == refused ? core::Result<void>(core::fail("transfer worker has not stopped"))
                                      : core::Result<void>{});
    }
    return results;
  });
  // Drops what the setup announced, so that the counts below belong to this pass.
  host_.clear_events();
  pass();

  EXPECT_EQ(restarted, (std::set<std::string>{resumed, refused, active}));
  EXPECT_EQ(calls, 1u) << "a pass restarts all it resumes at once";
  EXPECT_EQ(e_resumed->spec.copy()->session_id, session->id()) << "the transfer goes on on the new session";
  EXPECT_FALSE(e_resumed->waiting_for_connection.load());
  EXPECT_EQ(changes_of(resumed), 1u);
  EXPECT_EQ(e_refused->error.copy(), "error.fallback: transfer worker has not stopped");
  EXPECT_FALSE(e_refused->waiting_for_connection.load()) << "a failed restart is not tried again";
  // Both flags matter: the pause flag stops the transfer, and with the waiting flag cleared it is
  // no longer a candidate for a later pass.
  EXPECT_TRUE(e_inactive->paused() && !e_inactive->waiting_for_connection.load())
      << "the transfer of a rule that is no longer active is paused instead";
  EXPECT_EQ(changes_of(inactive), 1u);
  for (const auto& e : {e_no_host, e_offline}) {
    EXPECT_TRUE(e->waiting_for_connection.load());
    EXPECT_EQ(e->spec.copy()->session_id, "old-session");
  }
  EXPECT_EQ(changes_of(no_host) + changes_of(offline) + changes_of(paused), 0u) << "those stay as they are, quietly";

  // Once the session has ended the host has no file session online: transfers keep waiting.
  core::block_on(ssh::close_ssh_session(session));
  auto [later, e_later] = waiting("flush-host");
  // The restarter is still installed, so a set that stays empty means no id was handed to it,
  // neither `later` nor the three still waiting from the first pass.
  restarted.clear();
  pass();
  EXPECT_TRUE(restarted.empty());
  EXPECT_TRUE(e_later->waiting_for_connection.load());
}

TEST_F(FlusherTest, WithoutARestarterWaitingTransfersStayWaiting) {
  auto [id, entry] = waiting("some-host");
  pass();
  EXPECT_TRUE(entry->waiting_for_connection.load());
}

TEST_F(FlusherTest, EachDistinctSaveFailureIsSentOnceAndAgainAfterASuccess) {
  const auto journal = host_.data_dir() / "transfers.json";
  auto [id, entry] = add_transfer();
  // A folder with something in it at the journal's own path makes the save fail, since a file
  // cannot take the place of a non-empty folder.
  std::filesystem::create_directories(journal / "in-the-way");
  pass();
  entry->transferred = 1;  // the document changes, the failure stays the same
  pass();
  ASSERT_EQ(host_.events_named("transfers://persistence-error").size(), 1u);
  const Json text = host_.events_named("transfers://persistence-error")[0].payload;
  EXPECT_TRUE(text.get<std::string>().starts_with("error.fallback: write transfer journal ")) << text;
  EXPECT_EQ(transfers_health(), text.get<std::string>());

  std::filesystem::remove_all(journal);
  pass();
  EXPECT_FALSE(transfers_health());
  // The successful pass left a regular file here; it has to go before a folder can be made under
  // the same name.
  std::filesystem::remove(journal);
  std::filesystem::create_directories(journal / "in-the-way");
  entry->transferred = 2;
  pass();
  // The second failure is the same as the first, yet it is sent again because a save succeeded in
  // between: one event before it, one after.
  EXPECT_EQ(host_.events_named("transfers://persistence-error").size(), 2u);
}

TEST_F(FlusherTest, RunningTransfersAreAnnouncedOnEveryPass) {
  auto [id, entry] = add_transfer();
  entry->running = true;
  pass();
  pass();
  EXPECT_EQ(changes_of(id), 2u);
}

// Thousands of transfers restored at once free what their workers held as
// they end: once half of the most that ran have ended, it goes back to the
// system rather than staying with the heaps.
TEST_F(FlusherTest, WhatEndedTransfersFreedGoesBackAtTheNextPass) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heaps";
#endif
  auto [id, entry] = add_transfer();
  entry->running = true;
  // This pass sees one transfer running, which makes one the most that ran; the later passes are
  // measured against that.
  pass();
  // What the ended runs held: small blocks (below the heaps' own-mapping
  // size), one in eight kept, so the rest cannot go back by shrinking the top.
  std::vector<std::unique_ptr<char[]>> blocks;
  // 3072 blocks of 8 KiB are 24 MiB. Writing to them makes the system back them with real memory;
  // the loop after this frees 2688 of them, 21 MiB, and keeps 384 spread between.
  for (int i = 0; i < 3072; ++i) {
    blocks.emplace_back(new char[8192]);
    std::fill_n(blocks.back().get(), 8192, char(i));
  }
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (i % 8 != 0) blocks[i].reset();
  // Read as a starting value, since the counter may already stand above zero; the checks look at
  // the difference.
  const auto before = platform::freed_memory_trims();
  pass();
  EXPECT_EQ(platform::freed_memory_trims(), before) << "given back while as many transfers run";
  // Now one of one has ended, which is past the half, so the next pass gives the memory back
  // exactly once.
  entry->running = false;
  pass();
  EXPECT_EQ(platform::freed_memory_trims(), before + 1);
}

TEST_F(FlusherTest, TheFlusherSavesOnItsOwnAndStopsWithAFinalSave) {
  // The timing is shared beyond this test, so the old interval is kept and put back at the end.
  // With 20 ms between saves, the loop below, which waits up to 200 × 10 ms = 2 s, has ample time
  // to see the file appear.
  const auto interval = transfer_timing().flush_interval;
  transfer_timing().flush_interval = std::chrono::milliseconds(20);
  auto [id, entry] = add_transfer();
  start_journal_flusher();
  const auto journal = host_.data_dir() / "transfers.json";
  for (int i = 0; i < 200 && !std::filesystem::exists(journal); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(journal)) << "the flusher saved the journal";
  entry->transferred = 77;
  const auto t = std::chrono::steady_clock::now();
  stop_journal_flusher();
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));
  // Read after the stop has returned, so the flusher is no longer writing the file.
  auto j = durable::parse_journal(pallex::testing::read_file(journal));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->tasks.at(0).transferred, 77u) << "stopping saves once more";
  transfer_timing().flush_interval = interval;
}

TEST(FlusherSpeed, SampledNoMoreThanTwiceASecondAndZeroWhenNotMoving) {
  using namespace std::chrono_literals;
  auto e = new_transfer_entry();
  const auto t0 = std::chrono::steady_clock::now();
  e->rate.set(RateSample{t0, 0, 0.0});
  e->running = true;
  e->transferred = 1000;
  // This early call must also leave the stored sample at t0 with 0 bytes. Had it moved on to 1000
  // bytes, the call at 1 s would see no progress and no speed.
  sample_transfer_speed(*e, t0 + 400ms);
  EXPECT_EQ(e->rate.copy().bytes_per_second, 0.0) << "under half a second nothing changes";
  sample_transfer_speed(*e, t0 + 1s);
  // 1000 bytes in one second, blended with the old speed of 0: 0.4 × 0 + 0.6 × 1000 = 600.
  EXPECT_DOUBLE_EQ(e->rate.copy().bytes_per_second, 600.0);
  e->transferred = 3000;
  sample_transfer_speed(*e, t0 + 2s);
  // 2000 more bytes in the next second: 0.4 × 600 + 0.6 × 2000 = 1440.
  EXPECT_DOUBLE_EQ(e->rate.copy().bytes_per_second, 0.4 * 600 + 0.6 * 2000);
  e->pause->store(true);
  e->transferred = 9000;
  sample_transfer_speed(*e, t0 + 3s);
  EXPECT_EQ(e->rate.copy().bytes_per_second, 0.0);
  // The byte count moves on even while the speed is zero, so the 6000 bytes counted here do not
  // show up as a burst in the first sample after a resume.
  EXPECT_EQ(e->rate.copy().bytes, 9000u);
}

}  // namespace
}  // namespace pallex::sftp::testing
