#pragma once
// The standard input of a plugin process as the page feeds it: a write is
// queued and the call returns at once, and a thread of the process's own
// writes the queue out in order, so a program that reads nothing holds that
// thread, never the main loop. The queue is bounded in bytes and in writes; a
// write that does not fit is refused at once. A write the program does not
// take within the write time limit fails there; what was queued behind it is
// dropped, and the next write is refused with both.

#include "extensions/child_input.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::extensions {

class ProcessInput {
 public:
  // Takes ownership of the write end of the child's standard-input pipe.
  explicit ProcessInput(int fd);
  ProcessInput(const ProcessInput&) = delete;
  ProcessInput& operator=(const ProcessInput&) = delete;

  enum class Refusal {
    None,     // queued
    Closed,   // the input is closed, or the program has closed its end
    Full,     // the bytes do not fit in the queue; `detail` says how full it is
    Failed,   // an earlier write failed (`detail` says why and how much was dropped), or
              // the input was given up after it
    TimedOut, // an earlier write was not taken in time; `detail` says how much was dropped
  };
  struct Queued {
    Refusal refusal = Refusal::None;
    std::string detail;
    bool ok() const { return refusal == Refusal::None; }
  };
  // Queues `data` without waiting.
  Queued queue(std::string_view data);

  // The writer: writes what is queued, in order, until the input is closed.
  // Runs on a thread its owner starts (and joins).
  void run();

  // Stops taking writes and drops what is queued; a write in progress stops
  // within a poll slice and the program reads end of file. Idempotent.
  void close();

  // Bytes queued and not yet written, for inspection.
  std::size_t queued_bytes() const;

 private:
  ChildInput input_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  // An earlier write's failure, told by the next call to queue().
  std::optional<Queued> failure_;
  // Why no more input can reach the program, once the writer has told it.
  enum class InputLost { No, ProgramClosedIt, GivenUp };
  InputLost input_lost_ = InputLost::No;
};

}  // namespace pallex::extensions
