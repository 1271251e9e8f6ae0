#pragma once
// Running exec streams by id ("exec-<uuid>"). The reader task of a stream owns
// its channel; writes reach it only through the stream's bounded queue, whose
// sender the handle holds while the reader runs. A kill never waits for room
// or for a write held up by a remote side that does not read: it marks the
// handle, drops the queued writes (their callers learn the reply was dropped)
// and wakes the reader, which closes the channel at once.

#include "core/app_error.hpp"
#include "core/async/bounded_queue.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/wake_signal.hpp"
#include "core/keyed_map.hpp"
#include "core/result.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace pallex::ssh {

// Write bytes to the command's standard input; the reader answers on `reply`.
struct ExecStreamWrite {
  std::string data;
  core::async::OneshotSender<core::Result<void>> reply;
};
using ExecStreamQueue = core::async::BoundedQueue<ExecStreamWrite>;

class ExecStreamHandle {
 public:
  explicit ExecStreamHandle(std::shared_ptr<ExecStreamQueue> queue) : queue_(std::move(queue)) {}

  // The queue while the reader runs; nothing once the stream has ended.
  std::shared_ptr<ExecStreamQueue> sender() const {
    std::lock_guard lock(mutex_);
    return queue_;
  }
  // Asks the reader to end the stream as killed; false when it had already ended.
  bool kill() {
    std::shared_ptr<ExecStreamQueue> queue;
    {
      std::lock_guard lock(mutex_);
      if (!queue_) return false;
      killed_ = true;
      queue = queue_;
    }
    queue->close_and_discard();
    kill_signal_.notify();
    return true;
  }
  bool killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
  }
  // For the reader: returns once the stream is killed (at once when it already was).
  // (g++ 12 compiled the braceless form, `if (!co_await ...) co_return;` inside
  // the loop, to a trap (ud2); the awaitable is named first and the
  // loop left by `break`.)
  core::Task<void> wait_killed() {
    while (!killed()) {
      auto wake = kill_signal_.wait();
      const bool woken = co_await std::move(wake);
      if (!woken) break;  // the wait was cancelled
    }
    co_return;
  }

  // The reader's last step: later commands find no sender, queued ones are dropped.
  void end() {
    std::shared_ptr<ExecStreamQueue> queue;
    {
      std::lock_guard lock(mutex_);
      queue = std::move(queue_);
    }
    if (queue) queue->close_and_discard();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ExecStreamQueue> queue_;
  bool killed_ = false;
  core::async::WakeSignal kill_signal_;
};
using ExecStreamHandlePtr = std::shared_ptr<ExecStreamHandle>;

using ExecStreamRegistry = core::KeyedMap<ExecStreamHandlePtr>;
ExecStreamRegistry& exec_stream_registry();

}  // namespace pallex::ssh
