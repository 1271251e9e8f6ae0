#pragma once
// Races an awaitable against a timer: the value, or nothing when time ran out
// (the awaitable is then cancelled).

#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>
#include <variant>

namespace pallex::core::async {

namespace detail {
// The timer completes with an error code when the task wins: an exception for
// each finished task would cost more than the race.
inline constexpr auto kTimerNoThrow = asio::as_tuple(asio::use_awaitable);

template <class T>
Task<std::optional<T>> race_timer(Task<T> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(task) || timer.async_wait(kTimerNoThrow));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

inline Task<bool> race_timer(Task<void> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(task) || timer.async_wait(kTimerNoThrow));
  co_return r.index() == 0;
}
}  // namespace detail

// The race runs on a strand of the caller's executor: on the multi-threaded
// pool the two branches of `||` would otherwise complete and cancel each other
// on two threads at once, which corrupts the group's cancellation state.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer(std::move(task), limit), asio::use_awaitable);
}

inline Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer(std::move(task), limit), asio::use_awaitable);
}

// Sleeps on the current executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace pallex::core::async
