#pragma once
#include "core/runtime.hpp"

#include <boost/asio/use_future.hpp>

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

}  // namespace pallex::testing
