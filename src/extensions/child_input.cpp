#include "extensions/child_input.hpp"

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

ChildInput::~ChildInput() { close_locked(); }

void ChildInput::close_locked() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool ChildInput::Turn::take_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!free_.wait_until(lock, deadline, [&] { return !taken_; })) return false;
  taken_ = true;
  return true;
}

void ChildInput::Turn::take() {
  std::unique_lock lock(mutex_);
  free_.wait(lock, [&] { return !taken_; });
  taken_ = true;
}

void ChildInput::Turn::give_back() {
  {
    std::lock_guard lock(mutex_);
    taken_ = false;
  }
  free_.notify_one();
}

void ChildInput::close() {
  turn_.take();
  TurnGuard guard{turn_};
  close_locked();
}

bool ChildInput::is_closed() const {
  turn_.take();
  TurnGuard guard{turn_};
  return fd_ < 0;
}

WriteOutcome ChildInput::write_all(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  if (!turn_.take_until(deadline)) return {WriteStatus::TimedOut, std::strerror(ETIMEDOUT)};
  TurnGuard guard{turn_};
  if (fd_ < 0) return {WriteStatus::Closed, std::strerror(EPIPE)};
  std::size_t done = 0;
  auto give_up = [&](WriteOutcome outcome) {
    // Half a line followed by the next one would be garbage to the child.
    if (done > 0) close_locked();
    return outcome;
  };
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      close_locked();
      return {WriteStatus::Broken, std::strerror(EPIPE)};
    }
    if (n < 0 && errno != EAGAIN) return give_up({WriteStatus::Failed, std::strerror(errno)});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return give_up({WriteStatus::TimedOut, std::strerror(ETIMEDOUT)});
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno != EINTR) return give_up({WriteStatus::Failed, std::strerror(errno)});
  }
  return {};
}

}  // namespace pallex::extensions
