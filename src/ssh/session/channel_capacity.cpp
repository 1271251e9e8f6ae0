/*
 * Counts channel slots under one mutex, in a state that the capacity object and its permits own
 * together, so a permit can still give its slot back after the ChannelCapacity is gone. Releasing,
 * resizing and closing collect the waiters under the lock and wake them once it is dropped, so a
 * woken waiter does not run straight into a held mutex.
 */
#include "ssh/session/channel_capacity.hpp"

#include <algorithm>
#include <mutex>

namespace pallex::ssh {

namespace detail {
struct CapacityState {
  std::mutex mutex;
  core::async::Notifier notifier;
  std::uint64_t capacity = 0;
  std::uint64_t in_use = 0;
  bool closed = false;

  void release_one() {
    std::vector<std::shared_ptr<core::async::WakeChannel>> w;
    {
      std::lock_guard lock(mutex);
      // The count is unsigned: a decrement at zero would wrap to a huge value and block every
      // later acquire.
      if (in_use > 0) --in_use;
      w = notifier.take_locked();
    }
    core::async::Notifier::wake(w);
  }
};
}  // namespace detail

ChannelPermit& ChannelPermit::operator=(ChannelPermit&& o) noexcept {
  if (this != &o) {
    // The slot held so far goes back first; the self-check keeps a self-move from losing it.
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void ChannelPermit::release() {
  // Emptying state_ first makes a second release, or the destructor after it, do nothing.
  if (auto s = std::exchange(state_, nullptr)) s->release_one();
}

ChannelCapacity::ChannelCapacity(std::uint64_t capacity) : state_(std::make_shared<detail::CapacityState>()) {
  state_->capacity = capacity;
}

core::Task<std::optional<ChannelPermit>> ChannelCapacity::acquire() {
  auto& s = *state_;
  const int r = co_await core::async::wait_until(
      s.mutex, s.notifier,
      [&]() -> int {
        // Tested before the count, so a closed capacity grants nothing even with slots free.
        if (s.closed) return 2;
        if (s.in_use >= s.capacity) return 0;
        ++s.in_use;
        return 1;
      },
      3);
  if (r != 1) co_return std::nullopt;
  co_return ChannelPermit(state_);
}

std::optional<ChannelPermit> ChannelCapacity::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->in_use >= state_->capacity) return std::nullopt;
  ++state_->in_use;
  return ChannelPermit(state_);
}

void ChannelCapacity::set_capacity(std::uint64_t capacity) {
  std::vector<std::shared_ptr<core::async::WakeChannel>> w;
  {
    std::lock_guard lock(state_->mutex);
    state_->capacity = capacity;
    w = state_->notifier.take_locked();
  }
  core::async::Notifier::wake(w);
}

std::uint64_t ChannelCapacity::capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->capacity;
}

std::uint64_t ChannelCapacity::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

std::uint64_t ChannelCapacity::available() const {
  std::lock_guard lock(state_->mutex);
  // After a cut from 10 to 4 with 6 in use this gives 0, where the bare subtraction would wrap.
  return state_->capacity > state_->in_use ? state_->capacity - state_->in_use : 0;
}

void ChannelCapacity::close() {
  std::vector<std::shared_ptr<core::async::WakeChannel>> w;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    w = state_->notifier.take_locked();
  }
  core::async::Notifier::wake(w);
}

bool ChannelCapacity::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace pallex::ssh
