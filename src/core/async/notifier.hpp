#pragma once
// The wait machinery under every async primitive here: state lives behind the
// primitive's own mutex, and a waiter that finds it unready registers a private
// one-slot wake channel, then sleeps on it. A change wakes every registered
// waiter, which re-checks the state. A wake is never lost (the channel keeps
// it until read), and a waiter cancelled by `||` just deregisters.

#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace pallex::core::async {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class Notifier {
 public:
  // Under the owner's lock: a fresh waiter registered for the next wake.
  std::shared_ptr<WakeChannel> subscribe_locked(const asio::any_io_executor& ex) {
    auto w = std::make_shared<WakeChannel>(ex, 1);
    waiters_.push_back(w);
    return w;
  }

  // Under the owner's lock: forgets a waiter that stopped waiting.
  void unsubscribe_locked(const std::shared_ptr<WakeChannel>& w) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

  // Under the owner's lock: takes every waiter; wake them with `wake` after unlocking.
  std::vector<std::shared_ptr<WakeChannel>> take_locked() { return std::exchange(waiters_, {}); }

  static void wake(const std::vector<std::shared_ptr<WakeChannel>>& waiters) {
    for (const auto& w : waiters) w->try_send(boost::system::error_code{});
  }

 private:
  std::vector<std::shared_ptr<WakeChannel>> waiters_;
};

// Waits until `try_take()`, run under `mutex`, yields a value that converts to
// true; returns that value, or `on_cancel` when the wait was cancelled.
//
// Cancellation is checked before every take: when a race `a || b` is decided
// for the other branch, this wait takes nothing, even if its wake had already
// arrived. (The task's strand orders the decision and the take.)
template <class F, class V = std::invoke_result_t<F&>>
Task<V> wait_until(std::mutex& mutex, Notifier& notifier, F try_take, V on_cancel) {
  const auto ex = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return on_cancel;
    std::shared_ptr<WakeChannel> waiter;
    {
      std::lock_guard lock(mutex);
      if (V v = try_take()) co_return v;
      waiter = notifier.subscribe_locked(ex);
    }
    // Deregisters however the wait ends, cancellation and frame destruction included.
    struct Deregister {
      std::mutex& m;
      Notifier& n;
      std::shared_ptr<WakeChannel>& w;
      ~Deregister() {
        std::lock_guard lock(m);
        n.unsubscribe_locked(w);
      }
    } deregister{mutex, notifier, waiter};
    auto [ec] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return on_cancel;
  }
}

}  // namespace pallex::core::async
