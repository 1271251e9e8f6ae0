// Admission and rates with the runtime's real timers: the global, per-host,
// per-target and preview slots, stops while queued, and the throttle's pace.
#include "journal_fixture.hpp"
#include "sftp/limits.hpp"

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace pallex::sftp::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<TransferEntry> on_host(const std::string& host, bool preview = false) {
  auto e = new_transfer_entry();
  e->presentation.with([&](Presentation& p) {
    p.host_id = host;
    if (preview) p.priority = TransferPriority::Preview;
  });
  return e;
}

// An admission running on the task runtime.
std::future<core::Result<TransferSlot>> admit(std::shared_ptr<TransferEntry> e, std::string path, bool remote = true) {
  return core::asio::co_spawn(core::new_task_strand(), admit_transfer(std::move(e), std::move(path), remote),
                              core::asio::use_future);
}

bool waits(std::future<core::Result<TransferSlot>>& f, std::chrono::milliseconds d = 200ms) {
  return f.wait_for(d) == std::future_status::timeout;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(apply_transfer_limits(Limits{}).ok()); }
  void TearDown() override {
    (void)apply_transfer_limits(Limits{});
    EXPECT_EQ(scheduler_load().counted_slots, 0u) << "every slot a test took is back";
    EXPECT_EQ(scheduler_load().active_keys, 0u);
  }
};

TEST_F(SchedulerTest, TheNinthTransferWaitsForAGlobalSlotAndStartsSoonAfterOneFrees) {
  std::vector<TransferSlot> held;
  for (int i = 0; i < 8; ++i) {
    auto slot = core::block_on(admit_transfer(on_host("h" + std::to_string(i % 3)), "/f" + std::to_string(i), true));
    ASSERT_TRUE(slot.ok());
    held.push_back(std::move(*slot));
  }
  auto ninth_entry = on_host("h9");
  auto ninth = admit(ninth_entry, "/f9");
  ASSERT_TRUE(waits(ninth));
  EXPECT_TRUE(ninth_entry->queued.load());
  held.pop_back();
  ASSERT_EQ(ninth.wait_for(5s), std::future_status::ready) << "a freed slot wakes the waiter";
  EXPECT_TRUE(ninth.get().ok());
  EXPECT_FALSE(ninth_entry->queued.load());
}

TEST_F(SchedulerTest, TheFifthTransferOfAHostWaitsWhileOtherHostsGoOn) {
  std::vector<TransferSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(core::block_on(admit_transfer(on_host("h"), "/" + std::to_string(i), true)).value());
  auto fifth = admit(on_host("h"), "/4");
  ASSERT_TRUE(waits(fifth));
  auto other = core::block_on(admit_transfer(on_host("g"), "/4", true));
  EXPECT_TRUE(other.ok()) << "the same path on another host is another target";
  held.clear();
  ASSERT_EQ(fifth.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(fifth.get().ok());
}

// A slot given back is handed to the first waiter that came, at once: with the
// waiters' own polls an hour apart, only the hand-over can wake them.
TEST_F(SchedulerTest, AFreedSlotGoesAtOnceToTheWaiterThatCameFirst) {
  const auto poll = transfer_timing().admission_poll;
  transfer_timing().admission_poll = std::chrono::hours(1);
  std::vector<TransferSlot> held;
  for (int i = 0; i < 4; ++i) held.push_back(core::block_on(admit_transfer(on_host("h"), "/" + std::to_string(i), true)).value());
  auto first = admit(on_host("h"), "/first");
  ASSERT_TRUE(waits(first, 100ms));
  auto second = admit(on_host("h"), "/second");
  ASSERT_TRUE(waits(second, 100ms));
  held.pop_back();
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready) << "the freed slot waited for the next poll";
  EXPECT_TRUE(waits(second, 100ms)) << "the later waiter went first, or both went on one slot";
  auto first_slot = first.get();
  ASSERT_TRUE(first_slot.ok());
  held.pop_back();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  auto second_slot = second.get();
  EXPECT_TRUE(second_slot.ok());
  transfer_timing().admission_poll = poll;
}

// A freed slot of one host goes to that host's waiter even behind a long line
// of another host's, once all counted slots were taken.
TEST_F(SchedulerTest, AFreedSlotReachesItsHostsWaiterBehindAFullHostsLine) {
  ASSERT_TRUE(apply_transfer_limits(Limits{3, 2, 0, 0}).ok());
  std::vector<TransferSlot> full;
  for (int i = 0; i < 2; ++i) full.push_back(core::block_on(admit_transfer(on_host("full"), "/" + std::to_string(i), true)).value());
  auto other_slot = core::block_on(admit_transfer(on_host("other"), "/x", true));
  ASSERT_TRUE(other_slot.ok());
  std::vector<std::future<core::Result<TransferSlot>>> line;
  for (int i = 0; i < 50; ++i) line.push_back(admit(on_host("full"), "/line-" + std::to_string(i)));
  auto behind = admit(on_host("other"), "/y");
  ASSERT_TRUE(waits(behind)) << "every counted slot is taken";
  other_slot->release();
  ASSERT_EQ(behind.wait_for(2s), std::future_status::ready) << "the freed slot stayed behind the full host's line";
  EXPECT_TRUE(behind.get().ok());
  for (auto& waiting : line) EXPECT_TRUE(waits(waiting, 1ms)) << "a full host's waiter went on";
  // Each takes a slot as one frees and gives it back, and the next goes (in
  // the order they joined the line, which their starts on the runtime chose).
  full.clear();
  std::size_t through = 0;
  for (const auto deadline = Clock::now() + 10s; through < line.size() && Clock::now() < deadline;)
    for (auto& waiting : line)
      if (waiting.valid() && waiting.wait_for(1ms) == std::future_status::ready) {
        EXPECT_TRUE(waiting.get().ok());
        ++through;
      }
  EXPECT_EQ(through, line.size());
}

TEST_F(SchedulerTest, TwoTransfersToOneTargetRunOneAfterTheOther) {
  auto first = core::block_on(admit_transfer(on_host("h"), "/home/u/x", false));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->target_key(), "local:/home/u/x");
  auto second = admit(on_host("other"), "/home/u/x", false);
  ASSERT_TRUE(waits(second)) << "a local target is one key whatever the host";
  first->release();
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(second.get().ok());
}

// Files moving at once under one slot: each claims its target, which counts
// against no limit but keeps every other writer of that target waiting.
TEST_F(SchedulerTest, ClaimsUnderOneSlotCountOnceAndHoldTheirTargetsAgainstOtherWriters) {
  ASSERT_TRUE(apply_transfer_limits(Limits{1, 1, 0, 0}).ok());
  auto e = on_host("h");
  auto lane = core::block_on(admit_transfer(e, "files:lane#0", false));
  ASSERT_TRUE(lane.ok());
  std::vector<TargetClaim> claims;
  for (const char* path : {"/d/a", "/d/b", "/d/c"})
    claims.push_back(core::block_on(claim_transfer_target(e, *lane, path, false)).value());
  EXPECT_EQ(scheduler_load().counted_slots, 1u) << "the claims take no slot of their own";
  EXPECT_EQ(claims[0].target_key(), "local:/d/a");

  ASSERT_TRUE(apply_transfer_limits(Limits{2, 2, 0, 0}).ok());
  auto other = admit(on_host("g"), "/d/a", false);
  ASSERT_TRUE(waits(other)) << "a claimed target is not another transfer's to write";
  auto twice = core::asio::co_spawn(core::new_task_strand(), claim_transfer_target(e, *lane, "/d/b", false),
                                    core::asio::use_future);
  ASSERT_EQ(twice.wait_for(200ms), std::future_status::timeout) << "nor a second file's of the same slot";
  claims.clear();
  ASSERT_EQ(other.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(other.get().ok());
  ASSERT_EQ(twice.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(twice.get().ok());

  auto held = core::block_on(admit_transfer(on_host("g"), "/d/x", false));
  auto stopped = on_host("h");
  auto waiting = core::asio::co_spawn(core::new_task_strand(), claim_transfer_target(stopped, *lane, "/d/x", false),
                                      core::asio::use_future);
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  stopped->cancel->store(true);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(app_error_is(r.error(), "cancelled"));
}

TEST_F(SchedulerTest, APreviewRunsOutsideTheCountedSlotsButOneAtATime) {
  ASSERT_TRUE(apply_transfer_limits(Limits{1, 1, 0, 0}).ok());
  auto counted = core::block_on(admit_transfer(on_host("h"), "/a", true));
  ASSERT_TRUE(counted.ok());
  auto preview = core::block_on(admit_transfer(on_host("h", true), "/b", true));
  ASSERT_TRUE(preview.ok());
  EXPECT_TRUE(scheduler_load().preview_busy);
  auto second_preview = admit(on_host("h", true), "/c");
  ASSERT_TRUE(waits(second_preview));
  preview->release();
  ASSERT_EQ(second_preview.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(second_preview.get().ok());
}

TEST_F(SchedulerTest, PausingOrCancellingAQueuedTransferEndsItsWaitAndClearsQueued) {
  auto held = core::block_on(admit_transfer(on_host("h"), "/same", true));
  for (const char* stop : {"paused", "cancelled"}) {
    auto e = on_host("h");
    auto waiting = admit(e, "/same");
    ASSERT_TRUE(waits(waiting, 100ms));
    (std::string(stop) == "paused" ? e->pause : e->cancel)->store(true);
    // Seen by the line's sweep, well before a waiter's own nap ends.
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready) << "the flag ends a wait that would never end";
    auto r = waiting.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(app_error_is(r.error(), stop));
    EXPECT_FALSE(e->queued.load());
  }
}

TEST_F(SchedulerTest, LowerConcurrencyStopsNoneAndHoldsBackNewOnes) {
  std::vector<TransferSlot> held;
  for (int i = 0; i < 3; ++i) held.push_back(core::block_on(admit_transfer(on_host("h" + std::to_string(i)), "/x", true)).value());
  ASSERT_TRUE(apply_transfer_limits(Limits{2, 4, 0, 0}).ok());
  EXPECT_EQ(scheduler_load().counted_slots, 3u);
  auto next = admit(on_host("n"), "/x");
  ASSERT_TRUE(waits(next));
  held.pop_back();
  ASSERT_TRUE(waits(next)) << "two are still held: at the new limit";
  held.pop_back();
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(next.get().ok());  // the slot goes back here, not whenever the runtime lets go of the result
}

TEST_F(SchedulerTest, GrantsAreATwentiethOfASecondAtTheLowerRate) {
  const auto t0 = Clock::now();
  ASSERT_TRUE(apply_transfer_limits(Limits{8, 4, 1000, 0}).ok());
  auto g = throttle_pass("h", 65536, t0);
  EXPECT_EQ(g.bytes, 50u);
  EXPECT_EQ(g.wait_until, t0 + 50ms);
  g = throttle_pass("h", 65536, t0 + 10ms);
  EXPECT_EQ(g.bytes, 0u) << "nothing more before the next-send time";
  EXPECT_EQ(g.wait_until, t0 + 50ms);
  EXPECT_EQ(throttle_pass("other host", 30, t0 + 50ms).bytes, 30u) << "the rest of a request, when it is less";
  // A timer that woke late loses nothing; after a long pause the head start is one piece at most.
  g = throttle_pass("h", 65536, t0 + 90ms);
  EXPECT_EQ(g.wait_until, t0 + 130ms) << "timed from where the last piece ended";
  const auto later = t0 + 10s;
  EXPECT_EQ(throttle_pass("h", 65536, later).wait_until, later);
  EXPECT_EQ(throttle_pass("h", 65536, later).wait_until, later + 50ms);
  EXPECT_EQ(throttle_pass("h", 65536, later).bytes, 0u);

  // A host rate below the global one sets the piece; under 20 bytes per second it is one byte.
  ASSERT_TRUE(apply_transfer_limits(Limits{8, 4, 1000, 10}).ok());
  g = throttle_pass("h", 100, t0);
  EXPECT_EQ(g.bytes, 1u);
  EXPECT_EQ(g.wait_until, t0 + 100ms) << "the longer of the two durations";
  EXPECT_EQ(throttle_pass("h", 100, t0 + 50ms).bytes, 0u);
  EXPECT_EQ(throttle_pass("g", 100, t0 + 500us).bytes, 0u) << "the global time holds every host back";
  ASSERT_TRUE(apply_transfer_limits(Limits{}).ok());
  EXPECT_EQ(throttle_pass("h", 1ull << 40, t0).bytes, 1ull << 40) << "no rate: everything at once";
}

TEST_F(SchedulerTest, AThrottledTransferWaitsOnRealTimersAndStopsWhenPaused) {
  auto e = on_host("h");
  // Without rates a terabyte passes at once (at one grant a second it would never end).
  ASSERT_TRUE(core::block_on(throttle_transfer(e, 1ull << 40)).ok());

  ASSERT_TRUE(apply_transfer_limits(Limits{8, 4, 1000, 0}).ok());
  auto t = Clock::now();
  ASSERT_TRUE(core::block_on(throttle_transfer(e, 200)).ok());
  const auto took = Clock::now() - t;
  EXPECT_GE(took, 195ms) << "four grants of 50 bytes, 50 ms each";

  auto paused = core::asio::co_spawn(core::new_task_strand(), throttle_transfer(e, 100000), core::asio::use_future);
  std::this_thread::sleep_for(120ms);
  e->pause->store(true);
  ASSERT_EQ(paused.wait_for(5s), std::future_status::ready) << "100 s of grants end at the pause";
  auto r = paused.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(app_error_is(r.error(), "paused"));
}

}  // namespace
}  // namespace pallex::sftp::testing
