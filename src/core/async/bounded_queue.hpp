#pragma once
// A multi-producer, multi-consumer queue of at most `capacity` items.
// Senders wait while it is full; receivers wait while it is empty. After
// `close()` sends fail and receivers drain what is left, then get nothing.

#include "core/async/notifier.hpp"

#include <deque>
#include <optional>

namespace pallex::core::async {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; false when the queue is closed (the item is dropped) or the wait is cancelled.
  Task<bool> send(T item) {
    auto slot = std::make_shared<std::optional<T>>(std::move(item));
    const bool ok = co_await wait_until(
        mutex_, not_full_,
        [&]() -> int {
          if (closed_) return -1;
          if (items_.size() >= capacity_) return 0;
          items_.push_back(std::move(**slot));
          wake(not_empty_);
          return 1;
        },
        -2) == 1;
    flush_wakes();
    co_return ok;
  }

  // Queues the item if there is room and the queue is open.
  bool try_send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake(not_empty_);
    }
    flush_wakes();
    return true;
  }

  // Waits for an item; nothing when the queue is closed and empty, or the wait is cancelled.
  // It takes the item: do not race it against a timer with `||` (an item taken
  // in the same instant the timer wins would be lost). Race `readable()` and
  // then `try_receive()` instead.
  Task<std::optional<T>> receive() {
    std::optional<T> out;
    const int r = co_await wait_until(
        mutex_, not_empty_,
        [&]() -> int {
          if (!items_.empty()) {
            out.emplace(std::move(items_.front()));
            items_.pop_front();
            wake(not_full_);
            return 1;
          }
          return closed_ ? -1 : 0;
        },
        -2);
    flush_wakes();
    if (r != 1) co_return std::nullopt;
    co_return out;
  }

  // Waits until an item is queued or the queue is closed, taking nothing:
  // safe to race against a timer. False when the wait was cancelled.
  Task<bool> readable() {
    const int r = co_await wait_until(
        mutex_, not_empty_, [&]() -> int { return (!items_.empty() || closed_) ? 1 : 0; }, -2);
    co_return r == 1;
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      wake(not_full_);
    }
    flush_wakes();
    return out;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake(not_empty_);
      wake(not_full_);
    }
    flush_wakes();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // Under the lock: collects the waiters of `n` to be woken once the lock is released.
  void wake(Notifier& n) {
    auto w = n.take_locked();
    pending_wakes_.insert(pending_wakes_.end(), w.begin(), w.end());
  }
  void flush_wakes() {
    std::vector<std::shared_ptr<WakeChannel>> w;
    {
      std::lock_guard lock(mutex_);
      w.swap(pending_wakes_);
    }
    Notifier::wake(w);
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  Notifier not_empty_;
  Notifier not_full_;
  std::vector<std::shared_ptr<WakeChannel>> pending_wakes_;
};

}  // namespace pallex::core::async
