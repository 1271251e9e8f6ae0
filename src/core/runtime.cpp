#include "core/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace pallex::core {
namespace {

// A thread pool that starts a thread whenever a job arrives and none is idle,
// up to kMaxBlockingThreads; an idle thread leaves after kIdleKeepAlive.
class BlockingPool {
 public:
  static constexpr auto kIdleKeepAlive = std::chrono::seconds(10);

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Idle threads that were woken but have not yet taken a job are still
    // counted idle, so compare against the queue, not against zero.
    if (static_cast<int>(jobs_.size()) <= idle_) {
      cv_.notify_one();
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
  void worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kIdleKeepAlive, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        std::fputs("[runtime] a blocking job threw\n", stderr);
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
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
