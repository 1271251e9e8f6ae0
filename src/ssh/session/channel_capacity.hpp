#pragma once
// How many channels a session may carry: a capacity and an explicit count of
// channels in use. A permit is taken for a channel from the moment it is
// asked for until it is closed. Changing the capacity never takes a permit
// back and can never make the count go below zero or above the capacity for
// new permits: free = max(0, capacity - in use).

#include "core/async/notifier.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace pallex::ssh {

namespace detail {
struct CapacityState;
}

// One channel slot; given back when dropped.
class ChannelPermit {
 public:
  ChannelPermit() = default;
  explicit ChannelPermit(std::shared_ptr<detail::CapacityState> state) : state_(std::move(state)) {}
  ChannelPermit(ChannelPermit&& o) noexcept : state_(std::move(o.state_)) {}
  ChannelPermit& operator=(ChannelPermit&& o) noexcept;
  ~ChannelPermit() { release(); }

  explicit operator bool() const { return state_ != nullptr; }
  // Gives the slot back now.
  void release();

 private:
  std::shared_ptr<detail::CapacityState> state_;
};

class ChannelCapacity {
 public:
  explicit ChannelCapacity(std::uint64_t capacity);

  // Waits for a free slot without limit; nothing when closed (or the wait was cancelled).
  core::Task<std::optional<ChannelPermit>> acquire();
  // A free slot now, or nothing.
  std::optional<ChannelPermit> try_acquire();

  // Replaces the capacity; raising it wakes waiters.
  void set_capacity(std::uint64_t capacity);
  std::uint64_t capacity() const;
  std::uint64_t in_use() const;
  std::uint64_t available() const;

  // Fails every waiting and later acquire; permits held stay valid.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::CapacityState> state_;
};

}  // namespace pallex::ssh
