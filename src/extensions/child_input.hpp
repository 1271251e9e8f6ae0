#pragma once
// The standard input of one child, written with a lock and a deadline of its
// own: a child that stops reading holds up only the writes to itself, never a
// registry or another child. Writes to one child never interleave; a write
// that timed out half-way closes the input, so no later text is glued to a
// broken line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace pallex::extensions {

enum class WriteStatus {
  Written,
  Closed,    // the input was closed before (by us, or after a broken write)
  Broken,    // the child closed its end (it has exited or will not read)
  TimedOut,  // the child took nothing until the deadline
  Failed,    // another system error; see `error_text`
};

struct WriteOutcome {
  WriteStatus status = WriteStatus::Written;
  std::string error_text;  // the system's text for the failure
  bool ok() const { return status == WriteStatus::Written; }
};

class ChildInput {
 public:
  // Takes ownership of the write end of a pipe.
  explicit ChildInput(int fd);
  ~ChildInput();
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;

  // Writes all of `data` before `deadline`.
  WriteOutcome write_all(std::string_view data, std::chrono::steady_clock::time_point deadline);

  // Closes the input (the child reads end of file); later writes answer Closed.
  // Does not wait for a write in progress: that write stops within a poll slice.
  void close();
  bool is_closed() const;

 private:
  void close_fd_locked();
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;              // a write owns the descriptor
  std::atomic<bool> closing_{false};
  int fd_ = -1;
};

}  // namespace pallex::extensions
