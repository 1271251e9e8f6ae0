#pragma once
#include "core/runtime.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace pallex::testing {

// Runs a coroutine on the task runtime and waits (at most 10 s) for its value.
template <class T>
T run_task(core::Task<T> task) {
  auto fut = boost::asio::co_spawn(core::new_task_strand(), std::move(task), boost::asio::use_future);
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("task hung");
  if constexpr (std::is_void_v<T>)
    fut.get();
  else
    return fut.get();
}

// run_task for a wait with a time limit: the test fails when the task took
// `bound` or longer, so a limit kept late (or never) shows instead of passing.
template <class T>
T run_task_within(std::chrono::milliseconds bound, core::Task<T> task) {
  const auto started = std::chrono::steady_clock::now();
  auto out = run_task(std::move(task));
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound) << "the time limit was not kept";
  return out;
}

}  // namespace pallex::testing
