#pragma once
// One pass of a host's connection manager: the live sessions, pane channels
// and forwards brought in line with the host's wanted state, and the host's
// complete Snapshot built. The pass never fails as a whole: every slot, pane
// and forward that fails is in the Snapshot with its error and a Failure.

#include "core/runtime.hpp"
#include "ssh/hosts/connection_state.hpp"
#include "ssh/hosts/host_entry.hpp"
#include "ssh/manager/host_connection_state.hpp"
#include "ssh/manager/pass_scope.hpp"
#include "ssh/manager/session_layer.hpp"

#include <optional>

namespace pallex::ssh {

// In order: remembered ports of unwanted forwards forgotten; sessions that
// ended by themselves cleaned up (`automatic` set); a pool session promoted to
// the empty terminal slot; idle pool sessions closed; the terminal slot, then
// the file slot, connected when wanted and empty (a "connecting" state
// published first; once the terminal slot failed, the file slot, which would
// reach the same endpoint, takes its failure without trying); panes;
// forwards; the Snapshot finished (settled). None when a newer generation
// overtook the pass: whatever it had begun stays in the state for the
// supervisor's teardown.
core::Task<std::optional<connections::Snapshot>> reconcile_host_connection(
    const PassScope& scope, const WantedHostState& wanted, HostConnectionState& state,
    const SessionLayer& layer = real_session_layer());

}  // namespace pallex::ssh
