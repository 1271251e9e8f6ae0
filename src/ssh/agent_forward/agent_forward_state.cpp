/*
 * Counts the leases on agent forwarding and publishes the count with an epoch through a shared
 * watch. A grant adds one, and the lease it returns takes that one away when dropped or
 * overwritten.
 */
#include "ssh/agent_forward/agent_forward_state.hpp"

namespace pallex::ssh {

AgentForwardWatchPtr new_agent_forward_watch() { return std::make_shared<AgentForwardWatch>(AgentForwardState{}); }

AgentForwardLease::AgentForwardLease(AgentForwardLease&& other) noexcept : watch_(std::move(other.watch_)) {}

AgentForwardLease& AgentForwardLease::operator=(AgentForwardLease&& other) noexcept {
  if (this != &other) {
    // Without this the overwritten lease's count would never come down and forwarding would stay
    // on.
    if (watch_) release_agent_forward_lease(*watch_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

AgentForwardLease::~AgentForwardLease() {
  if (watch_) release_agent_forward_lease(*watch_);
}

AgentForwardLease grant_agent_forward(const AgentForwardWatchPtr& watch) {
  watch->send_modify([](AgentForwardState& s) { ++s.active; });
  return AgentForwardLease(watch);
}

void release_agent_forward_lease(AgentForwardWatch& watch) {
  watch.send_modify([](AgentForwardState& s) {
    // Never below zero, whatever a caller gets wrong.
    if (s.active == 0) return;
    // Two grants and two releases take active through 1, 2, 1, 0 and raise the epoch once, at the
    // last.
    if (--s.active == 0) ++s.epoch;
  });
}

}  // namespace pallex::ssh
