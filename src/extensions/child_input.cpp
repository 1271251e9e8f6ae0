#include "extensions/child_input.hpp"

#include "extensions/limits.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pallex::extensions {
namespace {

// A write to a child that has gone must fail with EPIPE, not end the backend.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

ChildInput::ChildInput(int fd) : fd_(fd) {
  ignore_sigpipe();
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

ChildInput::~ChildInput() { close_fd_locked(); }

void ChildInput::close_fd_locked() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void ChildInput::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  // A write in progress closes the descriptor on its way out.
  if (!busy_) close_fd_locked();
}

bool ChildInput::is_closed() const {
  std::lock_guard lock(mutex_);
  return fd_ < 0 || closing_;
}

WriteOutcome ChildInput::write_all(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  int fd;
  {
    std::unique_lock lock(mutex_);
    // Writes to one child take turns; each waits at most until its own deadline.
    if (!idle_.wait_until(lock, deadline, [&] { return !busy_; })) return {WriteStatus::TimedOut, std::strerror(ETIMEDOUT)};
    if (fd_ < 0 || closing_) return {WriteStatus::Closed, std::strerror(EPIPE)};
    busy_ = true;
    fd = fd_;
  }
  std::size_t done = 0;
  WriteOutcome outcome;
  bool close_after = false;
  while (done < data.size()) {
    if (closing_) {
      outcome = {WriteStatus::Closed, std::strerror(EPIPE)};
      break;
    }
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      outcome = {WriteStatus::Broken, std::strerror(EPIPE)};
      close_after = true;
      break;
    }
    if (n < 0 && errno != EAGAIN) {
      outcome = {WriteStatus::Failed, std::strerror(errno)};
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome = {WriteStatus::TimedOut, std::strerror(ETIMEDOUT)};
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min(left, kChildInputPollSlice).count() + 1));
  }
  // Half a line followed by the next one would be garbage to the child.
  if (!outcome.ok() && done > 0) close_after = true;
  std::lock_guard lock(mutex_);
  busy_ = false;
  if (close_after || closing_) {
    closing_ = true;
    close_fd_locked();
  }
  idle_.notify_all();
  return outcome;
}

}  // namespace pallex::extensions
