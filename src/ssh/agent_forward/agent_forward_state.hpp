#pragma once
// Whether a session forwards the local agent. A channel whose agent-forwarding
// request the server granted holds a lease; forwarding is on while any lease
// is held. When the last lease goes, the epoch moves on, which ends every agent
// bridge started under the old epoch; a later grant starts a new period.

#include "core/async/watch.hpp"

#include <cstdint>
#include <memory>

namespace pallex::ssh {

struct AgentForwardState {
  std::uint64_t active = 0;  // granted channels still open
  std::uint64_t epoch = 0;   // raised each time `active` falls back to 0
  bool operator==(const AgentForwardState&) const = default;
};

// The session's watch; present only for hosts that ask for agent forwarding.
using AgentForwardWatch = core::async::WatchSender<AgentForwardState>;
using AgentForwardWatchPtr = std::shared_ptr<AgentForwardWatch>;

// A fresh watch at {active 0, epoch 0}.
AgentForwardWatchPtr new_agent_forward_watch();

// One granted channel's hold on agent forwarding; released when dropped (with
// the channel it belongs to). Move-only.
class AgentForwardLease {
 public:
  AgentForwardLease() = default;
  AgentForwardLease(AgentForwardLease&& other) noexcept;
  AgentForwardLease& operator=(AgentForwardLease&& other) noexcept;
  AgentForwardLease(const AgentForwardLease&) = delete;
  AgentForwardLease& operator=(const AgentForwardLease&) = delete;
  ~AgentForwardLease();

  explicit operator bool() const { return watch_ != nullptr; }

 private:
  friend AgentForwardLease grant_agent_forward(const AgentForwardWatchPtr& watch);
  explicit AgentForwardLease(AgentForwardWatchPtr watch) : watch_(std::move(watch)) {}
  AgentForwardWatchPtr watch_;
};

// Records one granted channel (active + 1) and returns its lease.
AgentForwardLease grant_agent_forward(const AgentForwardWatchPtr& watch);

// One lease let go: active - 1; when that reaches 0, epoch + 1. Wakes the watchers.
void release_agent_forward_lease(AgentForwardWatch& watch);

}  // namespace pallex::ssh
