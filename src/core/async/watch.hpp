#pragma once
// A watch value: one sender publishes the latest value; any number of
// receivers read it and wait for the next change. Receivers see only the
// newest value, never a queue of them.

#include "core/async/notifier.hpp"

#include <cstdint>
#include <utility>

namespace pallex::core::async {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  Notifier notifier;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // A copy of the current value; marks it seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits until a value newer than the last one seen is published; false when the
  // sender is gone (with nothing unseen) or the wait was cancelled.
  Task<bool> changed() {
    auto& s = *state_;
    const int r = co_await wait_until(
        s.mutex, s.notifier,
        [&]() -> int {
          if (s.version != seen_) {
            seen_ = s.version;
            return 1;
          }
          return s.sender_gone ? 2 : 0;
        },
        3);
    co_return r == 1;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!state_) return;
    std::vector<std::shared_ptr<WakeChannel>> w;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      w = state_->notifier.take_locked();
    }
    Notifier::wake(w);
  }

  // Publishes a new value and wakes every receiver.
  void send(T value) {
    send_modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the lock, then wakes every receiver.
  template <class F>
  void send_modify(F&& f) {
    std::vector<std::shared_ptr<WakeChannel>> w;
    {
      std::lock_guard lock(state_->mutex);
      std::forward<F>(f)(state_->value);
      ++state_->version;
      w = state_->notifier.take_locked();
    }
    Notifier::wake(w);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace pallex::core::async
