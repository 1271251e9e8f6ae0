#pragma once
// Agent channels the server opens ("auth-agent@openssh.com"): accepted only
// while the session forwards the agent, at most kAgentBridgesPerConnection at
// once per connection, each bridged to the local agent's socket.

#include "core/async/semaphore.hpp"
#include "core/async/watch.hpp"
#include "core/runtime.hpp"
#include "ssh/agent_forward/agent_forward_state.hpp"
#include "ssh/session/client_handler.hpp"

#include <cstdint>

namespace pallex::ssh {

// The client-handler hook. Refused with reason 1 when the session is closing,
// its host does not forward the agent or no channel holds a grant now; with
// reason 4 when all bridge permits of the connection are taken (a burst is
// refused, never queued). Otherwise the bridge runs as a task.
IncomingChannelDecision on_agent_channel_open(const std::shared_ptr<SshSession>& session);

// Bridges one accepted agent channel to the local agent until the copy ends,
// the forwarding period it was accepted in ends (the epoch moves on), or the
// session closes; then closes the channel and gives the permit back. When the
// local agent cannot be reached the channel is closed at once.
core::Task<void> run_agent_forward_bridge(core::async::SemaphorePermit permit, SshChannel channel,
                                          core::async::WatchReceiver<AgentForwardState> forward, std::uint64_t epoch,
                                          core::async::WatchReceiver<bool> closed);

}  // namespace pallex::ssh
