#pragma once
// What a host's passes need of the SSH sessions and channels below them. The
// supervisor uses the real layer; tests of the pass's decisions put a small
// fake in its place, so that every call the pass makes on the network goes
// through here.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/build_connection.hpp"
#include "ssh/hosts/pane_spec.hpp"
#include "ssh/manager/host_connection_state.hpp"
#include "ssh/session/channel_capacity.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pallex::ssh {

struct BuiltSession {
  std::string id;
  std::shared_ptr<SshSession> session;  // null in fakes
};

struct SessionLayer {
  // Registered, not closing, transport not known to be gone.
  std::function<bool(const std::string& session_id)> is_alive;
  // Channels in use on a session of the state (0 for an unknown one).
  std::function<std::uint64_t(const HostConnectionState&, const std::string& session_id)> channels_in_use;
  // A channel slot of a session of the state, taken without waiting.
  std::function<std::optional<ChannelPermit>(const HostConnectionState&, const std::string& session_id)> try_permit;
  // One connection attempt for the host (registered, limited; not yet in the state).
  std::function<core::Task<core::Result<BuiltSession>>(BuildRequest)> build;
  // Closes a session and waits until it has ended.
  std::function<core::Task<void>(std::shared_ptr<SshSession>)> close_session;
  // Opens a pane's channel on a session with its slot and starts its shell task: the channel id.
  std::function<core::Task<core::Result<std::string>>(std::string session_id, ChannelPermit, PaneSpec)> open_pane;
  // Takes a shell channel out of the registry and ends it; never fails.
  std::function<core::Task<void>(std::string channel_id)> close_channel;
  // The exit code a shell channel's output recorded; none while it runs or for an unknown channel.
  std::function<std::optional<std::int32_t>(const std::string& channel_id)> exit_code;
  // Types bytes into a pane's shell.
  std::function<core::Task<core::Result<void>>(std::string channel_id, std::string bytes)> write;
  // The transfers of an ended session put on hold; how many there were.
  std::function<std::uint64_t(const std::string& session_id)> interrupt_transfers;
};

// The layer over the session registry, the channel registry and the shell channel tasks.
const SessionLayer& real_session_layer();

// The transfer side's part of an ended session: it pauses the session's
// running transfers, marks its unfinished ones as waiting for the connection,
// tells the page, saves its journal once, and returns how many it held. The
// transfer subsystem installs it at start; until then no transfer is touched.
using SessionTransferInterrupter = std::function<std::uint64_t(const std::string& session_id)>;
void set_session_transfer_interrupter(SessionTransferInterrupter interrupter);

}  // namespace pallex::ssh
