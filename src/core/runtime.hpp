#pragma once
// The task runtime: one multi-threaded Asio pool that runs every asynchronous
// command and long-lived task as a C++20 coroutine, and a blocking pool for work
// that would stall it (files, child processes, pseudo-terminals).

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace pallex::core {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// The process-wide task pool, created on first use.
asio::thread_pool& task_runtime();
asio::any_io_executor task_executor();

// A fresh strand on the task pool. Every task runs on a strand of its own: the
// branches of an `a || b` race then never complete at the same moment on two
// threads (Asio's cancellation slots are not thread-safe), while different
// tasks still run in parallel.
asio::any_io_executor new_task_strand();

// Starts a coroutine on a new strand of the task runtime and forgets it. An
// exception that escapes it is reported on standard error, never rethrown.
void spawn_task(Task<void> task, std::string_view what = "task");

// Runs `job` on a blocking thread. The pool grows on demand up to kMaxBlockingThreads
// and idle threads leave after a while.
inline constexpr int kMaxBlockingThreads = 512;
void run_blocking(std::function<void()> job);
int blocking_threads_now();

// The outcome of a blocking job: its own value, or the text of why it could not
// be joined (it threw, or never ran).
template <class T>
struct Joined {
  std::optional<T> value;
  std::string failure;
  bool ok() const { return value.has_value(); }
};

namespace detail {
template <class F>
using JobResult = std::invoke_result_t<F&>;
struct Unit {};
}  // namespace detail

// Awaits `job` on the blocking pool without holding a runtime thread. The
// awaiting coroutine resumes on its own executor.
template <class F, class R = std::conditional_t<std::is_void_v<detail::JobResult<F>>, detail::Unit, detail::JobResult<F>>>
Task<Joined<R>> join_blocking_job(F job) {
  auto initiation = [](auto handler, F job) {
    auto ex = asio::get_associated_executor(handler, task_executor());
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    run_blocking([h, ex, job = std::move(job)]() mutable {
      Joined<R> out;
      try {
        if constexpr (std::is_void_v<detail::JobResult<F>>) {
          job();
          out.value.emplace();
        } else {
          out.value.emplace(job());
        }
      } catch (const std::exception& e) {
        out.failure = e.what();
      } catch (...) {
        out.failure = "blocking job failed";
      }
      asio::post(ex, [h, out = std::move(out)]() mutable { std::move (*h)(std::move(out)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Joined<R>)>(initiation, asio::use_awaitable,
                                                                                          std::move(job));
}

// For jobs that return a Result: the job's outcome unchanged, or the failure
// "sys.spawn_blocking_failed: <why>" (which is not a code, so it falls back).
template <class F>
auto join_blocking_result(F job) -> Task<detail::JobResult<F>> {
  auto joined = co_await join_blocking_job(std::move(job));
  if (!joined.ok()) co_return fail("sys.spawn_blocking_failed: " + joined.failure);
  co_return std::move(*joined.value);
}

namespace detail {
template <class T>
Task<void> store_value(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on `ex` and hands its value back to the awaiting coroutine's own
// executor (T need not be default-constructible, unlike co_spawn's).
template <class T>
Task<T> run_on(asio::any_io_executor ex, Task<T> task) {
  std::optional<T> out;
  co_await asio::co_spawn(ex, detail::store_value(std::move(task), out), asio::use_awaitable);
  co_return std::move(*out);
}

// Runs `task` on the task runtime and blocks the calling thread, which must not
// be a runtime thread, until its value is there. For tests, benchmarks and tools.
template <class T>
T block_on(Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(new_task_strand(), detail::store_value(std::move(task), out), asio::use_future).get();
  return std::move(*out);
}
inline void block_on(Task<void> task) { asio::co_spawn(new_task_strand(), std::move(task), asio::use_future).get(); }

}  // namespace pallex::core
