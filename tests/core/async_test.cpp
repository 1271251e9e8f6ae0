/*
 * Exercises the queue, one-shot channel, watch, wake signal, semaphore, mutex and timeout used by
 * coroutines, and the group of owned threads. A test usually runs one wait on the task runtime
 * through run_task, often from a std::async thread, so that the test thread can perform the action
 * that should release it. Short waits that must time out show that the other side is really
 * blocked, while long ones only keep a hang from lasting. Tasks and threads capture the test's
 * locals by reference, so they have to finish before the test returns. The last tests race waits
 * against a timer or each other and then use the primitive again.
 */
#include "core/async/async_mutex.hpp"
#include "core/async/bounded_queue.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/semaphore.hpp"
#include "core/async/timeout.hpp"
#include "core/async/wake_signal.hpp"
#include "core/async/watch.hpp"
#include "core/thread_group.hpp"

#include "async_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

namespace pallex::core::async {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::run_task_within;

TEST(BoundedQueue, HoldsAtMostCapacityAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_send(1));
  EXPECT_TRUE(q.try_send(2));
  EXPECT_FALSE(q.try_send(3));
  // A sender waits for room.
  auto sent = std::async(std::launch::async, [&] { return run_task(q.send(3)); });
  // The queue is full with 1 and 2, so the sender must still be waiting; taking one item on the
  // next line makes its room.
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.try_receive(), 1);
  // Getting the result before close() ensures that 3 is already queued. Closing first could catch
  // the sender still waiting.
  EXPECT_TRUE(sent.get());
  q.close();
  EXPECT_FALSE(q.try_send(4));
  // Closing stops new items but keeps the queued ones: 2 and 3 come out in order, and the empty
  // result then marks the end.
  EXPECT_EQ(run_task(q.receive()), 2);
  EXPECT_EQ(run_task(q.receive()), 3);
  EXPECT_EQ(run_task(q.receive()), std::nullopt);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int kProducers = 8, kPerProducer = 500;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::future<void>> consumers, producers;
  // co_spawn gets the lambda itself, not the result of calling it, so the closure and its captures
  // stay alive as long as the coroutine runs.
  for (int c = 0; c < 4; ++c)
    consumers.push_back(boost::asio::co_spawn(new_task_strand(), [&]() -> Task<void> {
      while (auto v = co_await q.receive()) {
        sum += *v;
        ++received;
      }
    }, boost::asio::use_future));
  // p is captured by copy because the loop changes it while earlier producers are still running.
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(boost::asio::co_spawn(new_task_strand(), [&, p]() -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) co_await q.send(p * kPerProducer + i);
    }, boost::asio::use_future));
  for (auto& f : producers) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // All producers have finished by now, so no send is refused. The close is what ends the
  // consumers, whose loops stop at the empty result once the queue is drained.
  q.close();
  for (auto& f : consumers) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(received.load(), n);
  // The producers send each number from 0 to 3999 once, so the sum must be 4000 * 3999 / 2 =
  // 7998000. With the count it reveals lost and repeated items.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// Reader threads sending with send_blocking into a small queue while tasks
// receive: nothing lost, nothing reordered per thread, nobody stuck.
TEST(BoundedQueue, BlockingThreadSendersAndTaskReceiversLoseNothing) {
  BoundedQueue<std::pair<int, int>> q(4);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      // A refused send means the queue was closed; returning then lets the join below finish.
      for (int i = 0; i < kPerThread; ++i)
        if (!q.send_blocking({t, i})) return;
    });
  auto received = boost::asio::co_spawn(new_task_strand(), [&]() -> Task<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kPerThread; ++n) {
      auto item = co_await q.receive();
      if (!item) break;
      // next[t] is the number expected from thread t. After items 0 and 1 of thread 2 it holds 2,
      // so {2, 3} arriving next would fail, while items of other threads may come in between.
      EXPECT_EQ(item->second, next[item->first]++) << "thread " << item->first;
    }
    co_return next;
  }, boost::asio::use_future);
  // The outcome is kept and asserted only after the joins. Leaving the test here with joinable
  // threads would end the process, since destroying such a std::thread calls std::terminate.
  const bool done = received.wait_for(20s) == std::future_status::ready;
  q.close();  // releases a sender still blocked, should the receiver have stopped early
  for (auto& t : senders) t.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(received.get(), std::vector<int>(kThreads, kPerThread));
}

// Reserved slots count against the capacity until they are filled or given
// back; a blocked thread sender is released by a freed slot or by a close.
TEST(BoundedQueue, ReservationsHoldRoomAndClosingReleasesBlockedSenders) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(run_task(q.reserve()));
  EXPECT_TRUE(q.try_send(1));
  EXPECT_FALSE(q.try_send(2)) << "the reserved slot is taken";
  // The reservation and the item 1 fill both places. The attempt that times out must not keep a
  // place either, or the sender below would stay blocked after the release.
  EXPECT_EQ(run_task(with_timeout(q.reserve(), 20ms)), std::nullopt) << "no room for a second reservation";

  auto blocked = std::async(std::launch::async, [&] { return q.send_blocking(3); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  q.release_reservation();
  EXPECT_TRUE(blocked.get());
  // The freed place went to 3, so the queue now holds 1 and 3.
  EXPECT_EQ(q.size(), 2u);

  EXPECT_EQ(q.try_receive(), 1);
  EXPECT_TRUE(run_task(q.reserve()));
  EXPECT_TRUE(q.send_reserved(4));
  std::vector<int> all;
  // The queue holds 3 and 4 here. Taking stops at the first item the predicate refuses, so 3 is
  // moved out and 4 stays queued.
  EXPECT_EQ(q.try_receive_while(all, [](int v) { return v != 4; }), 1u);
  EXPECT_EQ(all, std::vector<int>{3});

  // The item 4 and this reservation fill the queue again, which is why the next sender blocks.
  EXPECT_TRUE(run_task(q.reserve()));
  auto stuck = std::async(std::launch::async, [&] { return q.send_blocking(5); });
  EXPECT_EQ(stuck.wait_for(30ms), std::future_status::timeout);
  q.close_and_discard();
  EXPECT_FALSE(stuck.get());
  EXPECT_FALSE(q.send_reserved(6)) << "a reservation outlived by a close sends nothing";
  EXPECT_EQ(q.try_receive(), std::nullopt) << "discarded";
}

// receive_until takes an item that arrives in time, gives nothing at the
// deadline, and ends once the queue is closed and drained.
TEST(BoundedQueue, ReceiveUntilTakesInTimeOrGivesUpAtTheDeadline) {
  BoundedQueue<int> q(4);
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_EQ(run_task(q.receive_until(soon())), std::nullopt);
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(10ms);
    return q.send_blocking(7);
  });
  // The deadline lies far beyond the sender's 10 ms delay, so the result shows that an arriving
  // item ends the wait.
  EXPECT_EQ(run_task(q.receive_until(std::chrono::steady_clock::now() + 10s)), 7);
  EXPECT_TRUE(late.get());
  EXPECT_TRUE(q.try_send(8));
  q.close();
  EXPECT_EQ(run_task(q.receive_until(soon())), 8) << "drained after close";
  EXPECT_EQ(run_task(q.receive_until(std::chrono::steady_clock::now() + 10s)), std::nullopt) << "no wait once closed";
}

// Owned threads: join_all gives up at its limit while one still runs and
// joins them all once they end; a body that throws does not end the process.
TEST(ThreadGroup, JoinsWithinALimitAndReapsEndedThreads) {
  ThreadGroup group;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i)
    group.start([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      ++ran;
    });
  group.start([] { throw std::runtime_error("reported, not fatal"); });
  EXPECT_FALSE(group.join_all(20ms));
  // Four threads are still waiting for release. The one that threw may or may not have been joined
  // by now, so the count can be 4 or 5.
  EXPECT_GE(group.size(), 4u);
  release = true;
  EXPECT_TRUE(group.join_all(10s));
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(group.size(), 0u) << "the thread that threw was joined too";
}

TEST(Oneshot, DeliversOnceAndTellsEachSideWhenTheOtherIsGone) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    auto got = std::async(std::launch::async, [&] { return run_task(rx.receive()); });
    // The pause gives the receiver time to start waiting, so that the send usually has to wake it;
    // the expected result is the same if the send comes first.
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_EQ(got.get(), "reply");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto got = std::async(std::launch::async, [&] { return run_task(rx.receive_status()); });
    std::this_thread::sleep_for(10ms);
    { auto dropped = std::move(tx); }
    // Moving tx into a variable of an inner block destroyed it at the end of that block. The
    // waiting receiver must be woken by this and told the reason.
    EXPECT_EQ(got.get().first, OneshotStatus::SenderDropped);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Watch, ReceiversSeeTheNewestValueAndTheSenderGoing) {
  // Held by pointer so that the sender can be destroyed in the middle of the test while its
  // receiver lives on.
  auto tx = std::make_unique<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  auto waited = std::async(std::launch::async, [&] { return run_task(rx.changed()); });
  std::this_thread::sleep_for(10ms);
  tx->send(1);
  tx->send(2);
  EXPECT_TRUE(waited.get());
  // Only the newest value is kept, so 1 is never delivered after 2. Reading also marks 2 as seen,
  // which leaves the sender's departure as the only news for the last changed().
  EXPECT_EQ(rx.borrow_and_mark(), 2);
  tx.reset();
  EXPECT_FALSE(run_task(rx.changed()));
}

TEST(WakeSignal, StoresOnePendingWake) {
  WakeSignal s;
  s.notify();
  s.notify();
  EXPECT_TRUE(run_task(s.wait()));  // returns at once
  EXPECT_FALSE(s.try_take());       // the two notifies were one wake
  auto waited = std::async(std::launch::async, [&] { return run_task(s.wait()); });
  EXPECT_EQ(waited.wait_for(30ms), std::future_status::timeout);
  s.notify();
  EXPECT_TRUE(waited.get());
}

TEST(Semaphore, PermitsReturnOnDropCanBeAddedForgottenAndClosed) {
  Semaphore sem(1);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  p.reset();
  EXPECT_EQ(sem.available_permits(), 1u);
  sem.add_permits(2);
  // One returned permit and two added make three. Asking for five removes those three and reports
  // the number actually removed.
  EXPECT_EQ(sem.forget_permits(5), 3u);
  {
    auto q = sem.try_acquire();
    EXPECT_FALSE(q.has_value());
  }
  sem.add_permits(1);
  auto kept = sem.try_acquire();
  // After forget() the permit no longer belongs to the semaphore, so destroying it on the next
  // line gives nothing back.
  kept->forget();
  kept.reset();
  EXPECT_EQ(sem.available_permits(), 0u) << "a forgotten permit does not come back";

  auto waiter = std::async(std::launch::async, [&] { return run_task(sem.acquire()).has_value(); });
  std::this_thread::sleep_for(10ms);
  // No permit is left, so only the close can release the waiter, and it does so with an empty
  // result.
  sem.close();
  EXPECT_FALSE(waiter.get());
}

TEST(AsyncMutex, ExcludesAndHandsOver) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  auto waiter = std::async(std::launch::async, [&] { return run_task(m.lock()).has_value(); });
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  g.reset();
  EXPECT_TRUE(waiter.get());

  std::atomic<int> inside{0}, max_inside{0}, done{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 16; ++i)
    tasks.push_back(boost::asio::co_spawn(new_task_strand(), [&]() -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto guard = co_await m.lock();
        const int now = ++inside;
        int prev = max_inside.load();
        // Raises max_inside to now unless it is already as high. A failed exchange reloads prev,
        // so the loop ends when another task has stored an equal or larger number.
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
        // Suspending while holding the lock gives the other tasks a chance to run and try to
        // enter; a lock that let them in would push max_inside above 1.
        co_await sleep_for(std::chrono::microseconds(10));  // held across an await
        --inside;
        ++done;
      }
    }, boost::asio::use_future));
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(done.load(), 16 * 50);
}

// Every wait loses a race against a timer in about the timer's time, and the
// primitive still works afterwards (the cancelled waiter left nothing behind).
TEST(Cancellation, RacedWaitsNeverHangAndLeaveThePrimitiveUsable) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(run_task_within(1s, with_timeout(q.receive(), 100ms)), std::nullopt);
  EXPECT_TRUE(q.try_send(5));
  // The outer optional is empty when the timer wins, the inner one when the queue has ended. The 5
  // must reach this new receive and not the one that timed out before.
  EXPECT_EQ(run_task(with_timeout(q.receive(), 1s)), std::optional<std::optional<int>>(5));

  EXPECT_EQ(run_task_within(1s, with_timeout(q.readable(), 100ms)), std::nullopt);
  EXPECT_TRUE(q.try_send(6));
  EXPECT_EQ(run_task(with_timeout(q.readable(), 1s)), std::optional<bool>(true));
  EXPECT_EQ(q.try_receive(), 6) << "readable takes nothing";

  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(run_task_within(1s, with_timeout(rx.receive(), 100ms)), std::nullopt);
  tx.send(9);
  // The receiver whose wait timed out can still wait again and get the value.
  EXPECT_EQ(run_task(rx.receive()), 9);

  WakeSignal s;
  EXPECT_EQ(run_task_within(1s, with_timeout(s.wait(), 100ms)), std::nullopt);
  s.notify();
  EXPECT_TRUE(run_task(s.wait()));

  WatchSender<int> w(0);
  auto wr = w.subscribe();
  EXPECT_EQ(run_task_within(1s, with_timeout(wr.changed(), 100ms)), std::nullopt);
  w.send(3);
  EXPECT_TRUE(run_task(wr.changed()));

  Semaphore sem(0);
  EXPECT_FALSE(run_task_within(1s, with_timeout(sem.acquire(), 100ms)).has_value());
  // Exactly one permit is added. If the waiter that timed out still stood in line, it would take
  // the permit and the next acquire would hang.
  sem.add_permits(1);
  EXPECT_TRUE(run_task(sem.acquire()).has_value());

  AsyncMutex m;
  auto held = m.try_lock();
  EXPECT_FALSE(run_task_within(1s, with_timeout(m.lock(), 100ms)).has_value());
  held.reset();
  EXPECT_TRUE(run_task(m.lock()).has_value());
}

// A race of two real waits: the side that was woken wins (either one when
// both were), the other is cancelled and nothing hangs, however the wakes
// interleave.
TEST(Cancellation, TwoWaitsRacedManyTimes) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (int i = 0; i < 300; ++i) {
    // New signals for each round, so a wake left over from one round cannot decide the next. They
    // outlive the coroutine because its result is awaited below.
    WakeSignal a, b;
    auto raced = boost::asio::co_spawn(new_task_strand(), [&]() -> Task<int> {
      auto r = co_await (a.wait() || b.wait());
      co_return static_cast<int>(r.index());
    }, boost::asio::use_future);
    const bool both = i % 3 == 0;
    // With i = 1 only a is woken and index 0 must win; with i = 2 only b is woken and index 1 must
    // win; with i = 3 both are woken and either may win.
    if (i % 2) a.notify(); else b.notify();
    if (both) { a.notify(); b.notify(); }
    ASSERT_EQ(raced.wait_for(5s), std::future_status::ready) << "iteration " << i;
    const int won = raced.get();
    if (both)
      EXPECT_TRUE(won == 0 || won == 1) << "iteration " << i;
    else
      EXPECT_EQ(won, i % 2 ? 0 : 1) << "iteration " << i << ": the side never woken won";
  }
}

}  // namespace
}  // namespace pallex::core::async
