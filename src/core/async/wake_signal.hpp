#pragma once
// A wake signal: `notify` stores one pending wake (several notifies before a
// wait collapse into one); `wait` consumes it or sleeps until the next one.

#include "core/async/notifier.hpp"

namespace pallex::core::async {

class WakeSignal {
 public:
  void notify() {
    std::vector<std::shared_ptr<WakeChannel>> w;
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
      w = notifier_.take_locked();
    }
    Notifier::wake(w);
  }

  // True when a wake was consumed, false when the wait was cancelled.
  Task<bool> wait() {
    co_return co_await wait_until(
        mutex_, notifier_, [&] { return std::exchange(pending_, false); }, false);
  }

  // Consumes a pending wake without waiting.
  bool try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, false);
  }

 private:
  std::mutex mutex_;
  Notifier notifier_;
  bool pending_ = false;
};

}  // namespace pallex::core::async
