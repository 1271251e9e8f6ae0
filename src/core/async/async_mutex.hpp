#pragma once
// A mutex for coroutines: waiting for it suspends the task instead of blocking
// a thread, so it may be held across an await. The guard unlocks when dropped.

#include "core/async/semaphore.hpp"

namespace pallex::core::async {

class AsyncMutex {
 public:
  using Guard = SemaphorePermit;

  // Waits for the lock; nothing when the wait was cancelled.
  Task<std::optional<Guard>> lock() { co_return co_await sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }

 private:
  Semaphore sem_{1};
};

}  // namespace pallex::core::async
