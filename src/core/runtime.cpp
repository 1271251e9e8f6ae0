#include "core/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace pallex::core {
namespace {

// A thread pool that starts a thread whenever a job arrives and none is idle,
// up to kMaxBlockingThreads; an idle thread leaves after kIdleKeepAlive.
//
// A job goes to the thread that became idle last: a steady trickle of jobs
// keeps reusing the few threads it needs (whose stacks and caches are warm),
// and the others stay idle long enough to leave. Waking idle threads in turn
// instead would keep every thread of a past burst alive for as long as jobs
// keep coming.
class BlockingPool {
 public:
  static constexpr auto kIdleKeepAlive = std::chrono::seconds(10);

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!idle_.empty()) {
      Idle* last = idle_.back();
      idle_.pop_back();
      last->woken = true;
      last->cv.notify_one();
      return;
    }
    if (threads_ < kMaxBlockingThreads) {
      ++threads_;
      std::thread([this] { worker(); }).detach();
    }
    // At the cap the job waits for the next free thread.
  }

  int threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  // An idle thread, waiting on a signal of its own until a job is handed to it.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void worker() {
    Idle self;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        self.woken = false;
        idle_.push_back(&self);
        if (!self.cv.wait_for(lock, kIdleKeepAlive, [&] { return self.woken; })) {
          std::erase(idle_, &self);
          --threads_;
          return;
        }
        // A thread that finished its job meanwhile may have taken the one this was woken for.
        if (jobs_.empty()) continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        std::fputs("[runtime] a blocking job threw\n", stderr);
      }
      job = nullptr;  // what the job held goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Idle*> idle_;  // the most recently idle last
  int threads_ = 0;
};

BlockingPool& blocking_pool() {
  // Never destroyed: detached workers may still touch it while the process
  // exits. They are detached because a worker leaves on its own when idle and
  // nobody would be there to join it (a finished, unjoined thread is a leak).
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace

asio::thread_pool& task_runtime() {
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

asio::any_io_executor task_executor() { return task_runtime().get_executor(); }

asio::any_io_executor new_task_strand() { return asio::make_strand(task_runtime().get_executor()); }

void spawn_task(Task<void> task, std::string_view what) {
  asio::co_spawn(new_task_strand(), std::move(task), [name = std::string(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[runtime] %s ended with an exception: %s\n", name.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "[runtime] %s ended with an exception\n", name.c_str());
    }
  });
}

void run_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

int blocking_threads_now() { return blocking_pool().threads(); }

}  // namespace pallex::core
