#pragma once
// The input side of a local terminal: writes are queued and a thread of the
// session's own writes them out in order, so a program that reads nothing
// holds that thread, never the caller. The queue is bounded: a write that
// does not fit fails at once. A write the terminal did not take within the
// write limit fails there; what was queued behind it is dropped, and the next
// write reports both.

#include "core/async/bounded_queue.hpp"
#include "core/result.hpp"
#include "platform/pty.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pallex::terminal {

class PtyInput {
 public:
  explicit PtyInput(platform::PtyWriter writer);
  ~PtyInput();  // closes
  PtyInput(const PtyInput&) = delete;
  PtyInput& operator=(const PtyInput&) = delete;

  // Queues the bytes without waiting. Fails when the input is closed, when
  // they do not fit in the queue, or with the failure of an earlier write.
  core::Result<void> write(std::string_view bytes);
  // Stops taking writes and joins the thread once it has written or dropped
  // what is queued. Idempotent.
  void close();

  // Bytes queued and not yet written, for inspection.
  std::size_t queued_bytes() const;

 private:
  void run(platform::PtyWriter writer);

  core::async::BoundedQueue<std::string> queue_;
  mutable std::mutex mutex_;
  std::size_t queued_bytes_ = 0;
  std::optional<std::string> failure_;  // reported by the next write
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace pallex::terminal
