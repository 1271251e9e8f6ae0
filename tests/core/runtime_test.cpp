#include "core/runtime.hpp"

#include "core/event_loops.hpp"

#include "async_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace pallex::core {
namespace {

using testing::run_task;

TEST(BlockingJobs, ValuesPassThroughAndFailuresBecomeSpawnBlockingErrors) {
  auto joined = run_task(join_blocking_job([] { return 41 + 1; }));
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined.value, 42);

  auto thrown = run_task(join_blocking_job([]() -> int { throw std::runtime_error("disk on fire"); }));
  EXPECT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.failure, "disk on fire");

  auto mapped = run_task(join_blocking_result([]() -> Result<int> { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error().code, AppErrorCode::ErrorFallback);
  EXPECT_EQ(*mapped.error().detail, "sys.spawn_blocking_failed: boom");

  auto passed = run_task(join_blocking_result([]() -> Result<int> { return fail("sftp.mkdir_failed: /x"); }));
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error().code, AppErrorCode::SftpMkdirFailed);
}

TEST(BlockingJobs, PoolGrowsSoManyJobsCanBlockAtOnce) {
  // 64 jobs that can only finish once all 64 are running at the same time.
  constexpr int kJobs = 64;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i)
    run_blocking([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == kJobs; });
      if (running == kJobs) ++finished;
    });
  for (int i = 0; i < 1000 && finished < kJobs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), kJobs);
  EXPECT_GE(blocking_threads_now(), kJobs);
  EXPECT_LE(blocking_threads_now(), kMaxBlockingThreads);
}

TEST(BlockingJobs, OneJobAtATimeKeepsGoingToTheThreadIdleLast) {
  // A burst leaves eight idle threads behind.
  constexpr int kBurst = 8;
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  for (int i = 0; i < kBurst; ++i)
    run_blocking([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= kBurst; });
    });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= kBurst; }));
  }
  // Jobs one after another then go to the thread idle last, so the rest of
  // the burst's threads stay idle (and can leave) instead of taking turns.
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the last job's thread is idle again
    std::promise<std::thread::id> where;
    run_blocking([&] { where.set_value(std::this_thread::get_id()); });
    ran_on.insert(where.get_future().get());
  }
  EXPECT_LE(ran_on.size(), 3u);
}

TEST(BlockingJobs, AwaitingDoesNotHoldARuntimeThread) {
  // More concurrent awaits than runtime threads: each job waits until all are running.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 4;
  std::atomic<int> started{0};
  std::vector<std::future<int>> futures;
  for (int i = 0; i < n; ++i)
    futures.push_back(boost::asio::co_spawn(new_task_strand(), [&]() -> Task<int> {
      auto j = co_await join_blocking_job([&] {
        ++started;
        for (int k = 0; k < 1000 && started < n; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return started.load() >= n ? 1 : 0;
      });
      co_return j.ok() ? *j.value : 0;
    }, boost::asio::use_future));
  int all = 0;
  for (auto& f : futures) all += f.get();
  EXPECT_EQ(all, n);
}

// The thread a job posted to `loop` runs on.
std::thread::id thread_of(const EventLoopLease& loop) {
  std::promise<std::thread::id> where;
  boost::asio::post(loop.executor(), [&] { where.set_value(std::this_thread::get_id()); });
  return where.get_future().get();
}

TEST(EventLoops, ALeaseHasItsLoopToItselfAndHandsItOnWhenItEnds) {
  std::thread::id first_thread;
  {
    EventLoopLease a;
    EventLoopLease b;
    first_thread = thread_of(a);
    // Every job of one loop runs on its one thread; two leases never share one.
    EXPECT_EQ(thread_of(a), first_thread);
    EXPECT_NE(thread_of(b), first_thread);
  }
  // Both loops are free again: the next leases take them instead of starting more.
  const int started = event_loops_started();
  EventLoopLease c;
  EventLoopLease d;
  EXPECT_EQ(event_loops_started(), started);
  EXPECT_TRUE(thread_of(c) == first_thread || thread_of(d) == first_thread);
}

TEST(EventLoops, AJobThatThrowsLeavesTheLoopRunning) {
  EventLoopLease loop;
  boost::asio::post(loop.executor(), [] { throw std::runtime_error("a job gone wrong"); });
  std::promise<int> later;
  boost::asio::post(loop.executor(), [&] { later.set_value(7); });
  auto f = later.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

TEST(EventLoops, WorkLeftOnALoopStillRunsAfterItsLeaseEnded) {
  std::promise<void> ran;
  {
    EventLoopLease loop;
    boost::asio::post(loop.executor(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran.set_value();
    });
  }
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace pallex::core
