#pragma once
// How a reconcile pass waits. A pass belongs to one generation of its host's
// wanted state; once the entry's generation moves on, every wait of the pass
// ends at once and the pass unwinds, leaving the teardown to the supervisor.
//
// Work that must run to its end even when the pass stops waiting (building a
// session, opening a channel) runs as a detached task and hands its outcome
// back; an outcome nobody waits for any more goes to an orphan handler that
// undoes it (closes the session or the channel). Cancellation is cooperative:
// no wait of a pass is cancelled through a nested spawn, only simple waits
// (the outcome's slot, the demand watch, a timer) race each other.

#include "core/async/notifier.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/host_entry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pallex::ssh {

// How a detached job ended for its waiter.
enum class WaitEnd { Done, TimedOut, Superseded };

template <class T>
struct Awaited {
  WaitEnd end = WaitEnd::Done;
  std::optional<T> value;  // set when Done
};

namespace detail {
template <class T>
struct DetachedSlot {
  std::mutex mutex;
  core::async::Notifier notifier;
  std::optional<T> value;
  bool abandoned = false;
  std::function<void(T)> orphan;
};

template <class T>
core::Task<void> run_detached(std::shared_ptr<DetachedSlot<T>> slot, core::Task<T> job) {
  T value = co_await std::move(job);
  std::function<void(T)> orphan;
  std::vector<std::shared_ptr<core::async::WakeChannel>> wake;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->abandoned) {
      orphan = std::move(slot->orphan);
    } else {
      slot->value.emplace(std::move(value));
      wake = slot->notifier.take_locked();
    }
  }
  core::async::Notifier::wake(wake);
  if (orphan) orphan(std::move(value));
}
}  // namespace detail

class PassScope {
 public:
  // A scope of `generation`; with no entry the pass is never superseded (tests).
  PassScope(std::shared_ptr<HostEntry> entry, std::uint64_t generation)
      : entry_(std::move(entry)), generation_(generation) {}

  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<HostEntry>& entry() const { return entry_; }

  // The entry's generation is no longer the pass's.
  bool superseded() const { return entry_ && entry_->demand_watch.borrow() != generation_; }

  // Returns once the pass is superseded (or the wait is cancelled).
  core::Task<void> until_superseded() const {
    namespace asio = boost::asio;
    if (!entry_) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto rx = entry_->demand_watch.subscribe();
    while (rx.borrow_and_mark() == generation_) {
      const bool changed = co_await rx.changed();
      if (!changed) co_return;
    }
  }

  // Runs `job` detached and waits for its outcome, at most `limit` (none: no
  // limit) and only while the pass is current. When the wait ends first, the
  // outcome, once there, goes to `orphan` on the job's task.
  template <class T>
  core::Task<Awaited<T>> await(core::Task<T> job, std::optional<std::chrono::steady_clock::duration> limit,
                               std::function<void(T)> orphan) const {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    auto slot = std::make_shared<detail::DetachedSlot<T>>();
    slot->orphan = std::move(orphan);
    core::spawn_task(detail::run_detached<T>(slot, std::move(job)), "detached pass step");

    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (limit)
      timer.expires_after(*limit);
    else
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    auto ready = core::async::wait_until(
        slot->mutex, slot->notifier, [&slot] { return slot->value.has_value(); }, false);
    auto superseded = until_superseded();
    auto expiry = timer.async_wait(asio::use_awaitable);
    // Each race is named before it is awaited: g++ 12 destroys a temporary made
    // inside a co_await expression twice.
    auto either = std::move(ready) || std::move(superseded);
    auto race = std::move(either) || std::move(expiry);
    auto raced = co_await std::move(race);

    std::lock_guard lock(slot->mutex);
    if (slot->value) {
      Awaited<T> out;
      out.value.emplace(std::move(*slot->value));
      slot->value.reset();
      co_return out;
    }
    slot->abandoned = true;
    Awaited<T> out;
    out.end = raced.index() == 1 ? WaitEnd::Superseded : WaitEnd::TimedOut;
    co_return out;
  }

 private:
  std::shared_ptr<HostEntry> entry_;
  std::uint64_t generation_ = 0;
};

}  // namespace pallex::ssh
