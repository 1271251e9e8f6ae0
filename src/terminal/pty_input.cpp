/*
 * Passes input from callers to one writer thread through a bounded queue, sharing the byte count,
 * closed flag and pending failure under one mutex. run writes outside that lock and lowers the
 * count afterwards, so a chunk being written still counts against the limit. After a failure it
 * discards chunks until the queue is empty, then leaves the message for write.
 */
#include "terminal/pty_input.hpp"

#include "core/runtime.hpp"
#include "terminal/limits.hpp"

namespace pallex::terminal {

PtyInput::PtyInput(platform::PtyWriter writer) : queue_(kPtyInputQueueWrites) {
  thread_ = std::thread([this, w = std::move(writer)]() mutable { run(std::move(w)); });
}

PtyInput::~PtyInput() { close(); }

core::Result<void> PtyInput::write(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return core::fail("pty write failed: the terminal has ended");
    if (auto failed = std::exchange(failure_, std::nullopt)) return core::fail("pty write failed: " + *failed);
    // Subtracting cannot wrap, since the count never passes the limit: with 8388600 of 8388608
    // bytes queued, 8 more fit and 9 fail.
    if (bytes.size() > kPtyInputQueueBytes - queued_bytes_)
      return core::fail("pty write failed: the terminal's input queue is full (" + std::to_string(queued_bytes_) +
                        " bytes waiting, " + std::to_string(bytes.size()) + " more would pass the limit of " +
                        std::to_string(kPtyInputQueueBytes) + ")");
    if (bytes.empty()) return {};
    // Under the lock, so that the queue's order is the order of the writes.
    if (!queue_.try_send(std::string(bytes)))
      return core::fail("pty write failed: the terminal's input queue is full (" +
                        std::to_string(kPtyInputQueueWrites) + " writes waiting)");
    // Still under the lock, so run cannot subtract this chunk before it is added.
    queued_bytes_ += bytes.size();
  }
  return {};
}

void PtyInput::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // The lock is released by now because run needs it to finish; joining while holding it would
  // deadlock.
  queue_.close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t PtyInput::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

void PtyInput::run(platform::PtyWriter writer) {
  std::size_t dropped = 0;  // bytes given up behind a failed write
  std::string reason;
  while (auto bytes = core::block_on(queue_.receive())) {
    core::Result<void> written;
    if (dropped == 0) written = writer.write_all(*bytes, pty_timing().write_limit);
    std::lock_guard lock(mutex_);
    queued_bytes_ -= bytes->size();
    if (dropped == 0 && written) continue;
    if (dropped == 0) reason = written.error().detail.value_or(core::fmt_app_error(written.error()));
    // A nonzero count also marks the discarding state, which works because write queues no empty
    // chunk.
    dropped += bytes->size();
    // The failure is told once the queue has run dry, with all it cost.
    if (queue_.size() == 0) {
      failure_ = reason + " (" + std::to_string(dropped) + " bytes of input were not written)";
      dropped = 0;
    }
  }
}

}  // namespace pallex::terminal
