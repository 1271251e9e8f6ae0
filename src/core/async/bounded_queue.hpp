#pragma once
// A multi-producer, multi-consumer queue of at most `capacity` items, shared by
// tasks and plain threads. Senders wait while it is full (a task in `send`, a
// reader thread in `send_blocking`); receivers wait while it is empty. A slot
// can be reserved ahead of the item that will fill it: reserved slots count
// against the capacity. After `close()` sends fail and receivers drain what is
// left, then get nothing; `close_and_discard()` also drops what is queued (the
// receiver has gone).

#include "core/async/notifier.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>

namespace pallex::core::async {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // ---- sending ----

  // Waits for room; false when the queue is closed (the item is dropped) or the wait is cancelled.
  Task<bool> send(T item) {
    const int r = co_await wait_until(
        mutex_, not_full_,
        [&]() -> int {
          if (closed_) return -1;
          if (!has_room_locked()) return 0;
          push_locked(std::move(item));
          return 1;
        },
        -2);
    flush_wakes();
    co_return r == 1;
  }

  // Waits for room blocking this thread; false when the queue is closed. For
  // plain threads (a backend's reader), never on a runtime thread.
  bool send_blocking(T item) {
    {
      std::unique_lock lock(mutex_);
      not_full_cv_.wait(lock, [&] { return closed_ || has_room_locked(); });
      if (closed_) return false;
      push_locked(std::move(item));
    }
    flush_wakes();
    return true;
  }

  // Queues the item if there is room and the queue is open.
  bool try_send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !has_room_locked()) return false;
      push_locked(std::move(item));
    }
    flush_wakes();
    return true;
  }

  // Waits for room and keeps one slot for a later `send_reserved` (or
  // `release_reservation`); false when the queue is closed or the wait is cancelled.
  Task<bool> reserve() {
    const int r = co_await wait_until(
        mutex_, not_full_,
        [&]() -> int {
          if (closed_) return -1;
          if (!has_room_locked()) return 0;
          ++reserved_;
          return 1;
        },
        -2);
    co_return r == 1;
  }

  // Fills a reserved slot without waiting and uses the reservation up; false
  // (the item is dropped) when the queue was closed meanwhile.
  bool send_reserved(T item) {
    bool sent = false;
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      if (closed_) {
        room_freed_locked();
      } else {
        push_locked(std::move(item));
        sent = true;
      }
    }
    flush_wakes();
    return sent;
  }

  // Gives back a reserved slot that was not used.
  void release_reservation() {
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      room_freed_locked();
    }
    flush_wakes();
  }

  // ---- receiving ----

  // Waits for an item; nothing when the queue is closed and empty, or the wait is cancelled.
  // It takes the item: do not race it against a timer with `||` (an item taken
  // in the same instant the timer wins would be lost). Use `receive_until`, or
  // race `readable()` and then `try_receive()`.
  Task<std::optional<T>> receive() {
    std::optional<T> out;
    const int r = co_await wait_until(
        mutex_, not_empty_,
        [&]() -> int {
          if (!items_.empty()) {
            out.emplace(take_locked());
            return 1;
          }
          return closed_ ? -1 : 0;
        },
        -2);
    flush_wakes();
    if (r != 1) co_return std::nullopt;
    co_return out;
  }

  // The next item if one arrives before `deadline`; nothing when the time is
  // up, when the queue is closed and empty, or when the wait was cancelled. A
  // timer wakes the waiter at the deadline, so no item is ever lost to a race.
  Task<std::optional<T>> receive_until(std::chrono::steady_clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::optional<T> out;
      std::shared_ptr<WakeChannel> waiter;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          out.emplace(take_locked());
        } else if (closed_ || std::chrono::steady_clock::now() >= deadline) {
          co_return out;
        } else {
          waiter = not_empty_.subscribe_locked(ex);
        }
      }
      if (out) {
        flush_wakes();
        co_return out;
      }
      asio::steady_timer timer(ex, deadline);
      timer.async_wait([waiter](boost::system::error_code ec) {
        if (!ec) waiter->try_send(boost::system::error_code{});
      });
      auto [ec] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
      timer.cancel();
      {
        std::lock_guard lock(mutex_);
        not_empty_.unsubscribe_locked(waiter);
      }
      if (ec) co_return std::nullopt;
    }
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
      out.emplace(take_locked());
    }
    flush_wakes();
    return out;
  }

  // Moves queued items into `out` under one lock, each while `more(item)`
  // (asked before the item is taken) says yes; how many were moved.
  template <class More>
  std::size_t try_receive_while(std::vector<T>& out, More more) {
    std::size_t taken = 0;
    {
      std::lock_guard lock(mutex_);
      while (!items_.empty() && more(std::as_const(items_.front()))) {
        out.push_back(take_locked());
        ++taken;
      }
    }
    if (taken) flush_wakes();
    return taken;
  }

  // ---- closing ----

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_available_locked();
      room_freed_locked();
    }
    flush_wakes();
  }

  // Closes and drops what is queued: for a receiver that stops taking.
  void close_and_discard() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      items_available_locked();
      room_freed_locked();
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
  bool has_room_locked() const { return items_.size() + reserved_ < capacity_; }

  void push_locked(T item) {
    items_.push_back(std::move(item));
    items_available_locked();
  }

  T take_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    room_freed_locked();
    return item;
  }

  // Under the lock: collects the waiters to wake once the lock is released.
  // Appended, not replaced: another thread may not have flushed its wakes yet.
  void items_available_locked() {
    auto w = not_empty_.take_locked();
    pending_wakes_.insert(pending_wakes_.end(), w.begin(), w.end());
  }
  void room_freed_locked() {
    auto w = not_full_.take_locked();
    pending_wakes_.insert(pending_wakes_.end(), w.begin(), w.end());
    notify_blocked_senders_ = true;
  }

  void flush_wakes() {
    std::vector<std::shared_ptr<WakeChannel>> w;
    bool notify = false;
    {
      std::lock_guard lock(mutex_);
      w.swap(pending_wakes_);
      notify = std::exchange(notify_blocked_senders_, false);
    }
    Notifier::wake(w);
    if (notify) not_full_cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  const std::size_t capacity_;
  std::size_t reserved_ = 0;
  bool closed_ = false;
  Notifier not_empty_;
  Notifier not_full_;
  std::condition_variable not_full_cv_;
  std::vector<std::shared_ptr<WakeChannel>> pending_wakes_;
  bool notify_blocked_senders_ = false;
};

}  // namespace pallex::core::async
