#pragma once
// What the steps of one reconcile pass share (internal to the connection manager).

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/connection_state.hpp"
#include "ssh/hosts/host_entry.hpp"
#include "ssh/hosts/host_profile.hpp"
#include "ssh/manager/host_connection_state.hpp"
#include "ssh/manager/pass_scope.hpp"
#include "ssh/manager/session_layer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pallex::ssh {

struct PassContext {
  const PassScope& scope;
  const WantedHostState& wanted;
  HostConnectionState& state;
  const SessionLayer& layer;
  SshPoolConfig pool;  // clamped
  connections::Snapshot& snapshot;
  // The terminal slot's error of this pass.
  std::optional<core::AppError> terminal_error;

  std::uint64_t in_use(const std::string& session_id) const { return layer.channels_in_use(state, session_id); }
};

// One connection for a slot (0 terminal, 1 file), recorded in the state on
// success: its session, a pool entry for slot 0, and the slot itself unless it
// is an extra pool session. The new session's id or the failure; none when the
// pass was superseded meanwhile (a session built too late is closed again).
core::Task<std::optional<core::Result<std::string>>> connect_slot(PassContext& pass, std::uint8_t slot,
                                                                 bool extra_pool_connection);

// The pane step of a pass: fills the Snapshot's panes. False when superseded.
core::Task<bool> reconcile_panes(PassContext& pass);

}  // namespace pallex::ssh
