#pragma once
// The forward step of a reconcile pass: the host's running port forwards made
// to match its wanted forwards, on the terminal slot's session.

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/connection_state.hpp"
#include "ssh/hosts/host_entry.hpp"
#include "ssh/manager/host_connection_state.hpp"
#include "ssh/manager/pass_scope.hpp"

#include <optional>
#include <vector>

namespace pallex::ssh {

struct ForwardStep {
  HostConnectionState& state;
  const WantedHostState& wanted;
  const PassScope& scope;
  // Why the terminal slot has no session in this pass, when it failed.
  std::optional<core::AppError> terminal_error;
  // Out: a "tunnel" failure per forward that did not start.
  std::vector<connections::Failure>& failures;
  // Out: the Snapshot's forward list.
  std::vector<connections::ForwardInfo>& forwards;
};

// Stops the running forwards that are no longer wanted, starts the wanted ones
// that do not run (ssh/forwards/forward_step.hpp), and lists the forwards of
// the Snapshot. False when the pass was superseded meanwhile.
core::Task<bool> reconcile_forwards(ForwardStep& step);

}  // namespace pallex::ssh
