#pragma once
// The forward step of a host's reconcile pass: the host's running forwards are
// made to match its wanted forwards, all on the terminal slot's session (the
// pool's primary). The pass runs the step with its own bookkeeping:
// `running` (forward key -> forward id of the forwards earlier passes started)
// and `remembered` (forward key -> the port each really got, so a forward
// asked for port 0 comes back on the same port after its session is replaced).

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/connection_state.hpp"
#include "ssh/hosts/forward_spec.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

using WantedForwards = std::map<std::string, ForwardSpec>;      // forward key -> its ForwardSpec
using RunningForwards = std::map<std::string, std::string>;     // forward key -> forward id
using RememberedPorts = std::map<std::string, std::uint16_t>;   // forward key -> port really bound
using ForwardAsks = std::map<std::string, std::uint64_t>;        // forward key -> request it was last asked under

// Whether a forward's failure to start stays until something changes: the
// server refused it, or its address cannot be bound here (in use, not local,
// not allowed). A lost or silent transport is worth another try.
bool is_permanent_forward_failure(const core::AppError& error);

// Start of a pass: the ports of forwards no longer wanted are forgotten.
void forget_unwanted_ports(const WantedForwards& wanted, RememberedPorts& remembered);

// Stops the running forwards that are no longer wanted, then starts every
// wanted one that is not running, in key order. A forward asked for port 0
// that ran before asks for its remembered port. Each forward that cannot start
// appends a "tunnel" Failure named "<bindHost>:<bindPort>": with the terminal
// slot empty, its error is `terminal_error` (or ssh.connect_failed_or_timeout).
// On the terminal session, a forward that failed stays registered with its
// error (listed, and stoppable by its id) in `running`: the next pass tries it
// again after a passing failure, but after a permanent one only once it is
// asked for again (its entry in `asks` grew) or its session is replaced.
// `superseded` (may be empty) is asked before each forward: once it holds,
// the step stops where it is and the next pass carries on.
core::Task<void> apply_wanted_forwards(const WantedForwards& wanted, RunningForwards& running,
                                       RememberedPorts& remembered, std::optional<std::string> terminal_session_id,
                                       std::optional<core::AppError> terminal_error,
                                       std::vector<connections::Failure>& failures,
                                       std::function<bool()> superseded = {}, ForwardAsks asks = {});

// The Snapshot's forwards: the registered forwards of the terminal session
// for a wanted forward (running, or failed with their error), each showing the
// wanted bindPort (0 stays 0) with the port really bound in actualPort.
std::vector<connections::ForwardInfo> wanted_forward_infos(const WantedForwards& wanted,
                                                           const RunningForwards& running,
                                                           const std::optional<std::string>& terminal_session_id);

}  // namespace pallex::ssh
