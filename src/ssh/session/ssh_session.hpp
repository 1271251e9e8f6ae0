#pragma once
// One connected SSH session: a target host reached directly or through jump
// hops. Other code names it by id (ssh/session/session_registry.hpp) and uses
// it through channels (ssh/session/channel.hpp, owned_channel.hpp) and exec
// (ssh/session/exec.hpp); nothing outside ssh/session touches libssh handles.
//
// Shared by reference count. It starts open; `close_ssh_session` moves it to
// closing (once, whoever calls) and its close task to closed.

#include "core/async/semaphore.hpp"
#include "core/async/watch.hpp"
#include "core/result.hpp"
#include "ssh/agent_forward/agent_forward_state.hpp"
#include "ssh/forwards/forward_entry.hpp"
#include "core/runtime.hpp"
#include "ssh/session/channel_capacity.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/connection_actor.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pallex::ssh {

class SshSession {
 public:
  // Made by register_ssh_session (session_registry.hpp).
  SshSession(std::string id, std::shared_ptr<ConnectionActor> target,
             std::vector<std::shared_ptr<ConnectionActor>> jump_hops, bool agent_forwarding);
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  const std::string& id() const { return id_; }
  // The target's connection actor: channels, global requests, liveness.
  const std::shared_ptr<ConnectionActor>& target() const { return target_; }

  // ---- channel capacity (8 at creation) ----
  ChannelCapacity& channel_permits() { return capacity_; }
  std::uint64_t channel_capacity() const { return capacity_.capacity(); }
  void set_channel_capacity(std::uint64_t capacity) { capacity_.set_capacity(capacity); }

  // ---- the end ----
  // Set once, by close_ssh_session; shared with channel entries.
  bool closing() const { return closing_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<bool>>& closing_flag() const { return closing_; }
  // True once the close task has finished.
  core::async::WatchReceiver<bool> closed() const { return closed_.subscribe(); }
  bool is_closed() const { return closed_.borrow(); }

  // ---- agent forwarding: present only when the host asks for it (else null) ----
  const AgentForwardWatchPtr& agent_forward() const { return agent_forward_; }
  // One per running agent bridge of this connection; taken without waiting.
  core::async::Semaphore& agent_bridge_permits() { return agent_bridge_permits_; }

  // ---- every forward running on this session, by where it listens (ssh/forwards) ----
  RemoteForwards& remote_forwards() { return remote_forwards_; }

  // ---- jump hops, hop 1 first; emptied by the close task ----
  std::vector<std::shared_ptr<ConnectionActor>> take_jump_hops();
  std::size_t jump_hop_count() const;

  // Internal to the close task.
  bool begin_closing() {
    bool expected = false;
    return closing_->compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void mark_closed() { closed_.send(true); }

 private:
  const std::string id_;
  const std::shared_ptr<ConnectionActor> target_;
  ChannelCapacity capacity_;
  const std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  core::async::WatchSender<bool> closed_{false};
  const AgentForwardWatchPtr agent_forward_;
  core::async::Semaphore agent_bridge_permits_{kAgentBridgesPerConnection};
  RemoteForwards remote_forwards_;

  mutable std::mutex hops_mutex_;
  std::vector<std::shared_ptr<ConnectionActor>> jump_hops_;
};

}  // namespace pallex::ssh
