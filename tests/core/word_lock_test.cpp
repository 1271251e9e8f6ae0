#include "core/word_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace pallex::core {
namespace {

// Many threads on one lock, each hold a read, a pause and a write of plain
// memory: a lock that lets two in at once, or loses a sleeper's wake, shows
// as lost counts or a hang.
TEST(WordLock, ContendedHoldsExcludeEachOtherAndEveryWaiterGetsIn) {
  WordLock lock;
  std::uint64_t counter = 0;  // plain: only the lock keeps it whole
  std::atomic<int> inside{0}, most_inside{0};
  constexpr int kThreads = 8, kHolds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kHolds; ++i) {
        std::lock_guard held(lock);
        const int now = ++inside;
        if (now > most_inside.load()) most_inside = now;
        const std::uint64_t seen = counter;
        if ((i + t) % 512 == 0) std::this_thread::yield();  // lets the others pile up and sleep
        counter = seen + 1;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, std::uint64_t(kThreads) * kHolds);
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(WordLock, AWaiterSleepsThroughALongHoldAndTryLockNeverWaits) {
  WordLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> released{false}, got{false};
  bool saw_release = false;
  std::thread waiter([&] {
    lock.lock();
    saw_release = released.load();
    got = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // far past the spin: the waiter sleeps
  EXPECT_FALSE(got.load());
  released = true;
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(saw_release) << "the waiter got in before the holder let go";
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace pallex::core
