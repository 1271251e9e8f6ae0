#pragma once
// A counting semaphore that can be closed, grown (`add_permits`) and shrunk
// (`forget_permits`). A permit goes back when its guard is dropped, unless it
// was forgotten.

#include "core/async/notifier.hpp"

#include <cstddef>
#include <optional>

namespace pallex::core::async {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  Notifier notifier;
  std::size_t permits = 0;
  bool closed = false;

  void release(std::size_t n) {
    std::vector<std::shared_ptr<WakeChannel>> w;
    {
      std::lock_guard lock(mutex);
      permits += n;
      w = notifier.take_locked();
    }
    Notifier::wake(w);
  }
};
}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) : state_(std::move(s)), count_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      give_back();
      state_ = std::move(o.state_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { give_back(); }

  // Keeps the permit out of the semaphore for good.
  void forget() { count_ = 0; }

 private:
  void give_back() {
    if (state_ && count_ > 0) state_->release(count_);
    count_ = 0;
  }
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->permits = permits;
  }

  // Waits for a permit; nothing when the semaphore is closed or the wait was cancelled.
  Task<std::optional<SemaphorePermit>> acquire() {
    auto& s = *state_;
    const int r = co_await wait_until(
        s.mutex, s.notifier,
        [&]() -> int {
          if (s.closed) return 2;
          if (s.permits == 0) return 0;
          --s.permits;
          return 1;
        },
        3);
    if (r != 1) co_return std::nullopt;
    co_return SemaphorePermit(state_, 1);
  }

  std::optional<SemaphorePermit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->permits == 0) return std::nullopt;
    --state_->permits;
    return SemaphorePermit(state_, 1);
  }

  void add_permits(std::size_t n) { state_->release(n); }

  // Removes up to `n` free permits; returns how many were removed.
  std::size_t forget_permits(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    const std::size_t k = std::min(n, state_->permits);
    state_->permits -= k;
    return k;
  }

  // Fails every waiting and later acquire.
  void close() {
    std::vector<std::shared_ptr<WakeChannel>> w;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      w = state_->notifier.take_locked();
    }
    Notifier::wake(w);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t available_permits() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace pallex::core::async
