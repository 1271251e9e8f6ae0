#pragma once
// Taking one SSH session out of a host's connection manager: its transfers put
// on hold, the session closed, and every trace of it removed from the host's
// working state, so that the next pass rebuilds what is still wanted.

#include "core/runtime.hpp"
#include "ssh/manager/host_connection_state.hpp"
#include "ssh/manager/session_layer.hpp"

#include <string>

namespace pallex::ssh {

// In order: the session's transfers are put on hold (counted into
// transfers_interrupted); a session of the state is closed and awaited to its
// end; it leaves `sessions`, the pool and any slot (the terminal slot takes its
// running forwards with it; remembered ports stay); its live panes leave the
// state and their channels are closed. Exited panes stay. Reports nothing.
core::Task<void> cleanup_ended_session(HostConnectionState& state, std::string session_id,
                                       const SessionLayer& layer = real_session_layer());

}  // namespace pallex::ssh
