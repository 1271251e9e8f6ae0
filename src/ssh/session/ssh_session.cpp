/*
 * Builds a session around its running target actor and guards the jump hop list, which the close
 * task empties.
 */
#include "ssh/session/ssh_session.hpp"

#include "ssh/limits.hpp"

namespace pallex::ssh {

SshSession::SshSession(std::string id, std::shared_ptr<ConnectionActor> target,
                       std::vector<std::shared_ptr<ConnectionActor>> jump_hops, bool agent_forwarding)
    : id_(std::move(id)),
      target_(std::move(target)),
      capacity_(kInitialChannelCapacity),
      agent_forward_(agent_forwarding ? new_agent_forward_watch() : nullptr),
      jump_hops_(std::move(jump_hops)) {}

std::vector<std::shared_ptr<ConnectionActor>> SshSession::take_jump_hops() {
  std::lock_guard lock(hops_mutex_);
  // Leaves an empty list behind, so the hops are handed out once: a second call gets none and
  // `jump_hop_count` gives 0.
  return std::exchange(jump_hops_, {});
}

std::size_t SshSession::jump_hop_count() const {
  std::lock_guard lock(hops_mutex_);
  return jump_hops_.size();
}

}  // namespace pallex::ssh
