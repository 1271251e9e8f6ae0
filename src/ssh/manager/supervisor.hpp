#pragma once
// The long-lived task of one SSH host: it keeps what the page wants of the host
// (its wanted state) true against what the network allows. It runs a reconcile
// pass when one is due, publishes each pass's Snapshot, retries failed passes
// with a back-off (3, 6, 12, 24, then every 30 s), stops retrying after a
// permanent failure (a rejected login) until a command, a new generation or
// the end of one of its sessions wakes it, and tears every connection down when
// the generation moves on. A pass that a newer generation overtakes is
// abandoned at its current wait. A pass answers the request counter of its
// copy of the wanted state, and every later one when the wish did not change
// meanwhile; a wake whose request is answered already starts no pass.

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/host_entry.hpp"
#include "ssh/manager/host_connection_state.hpp"

#include <memory>

namespace pallex::ssh {

// The task body; returns once the entry is marked removed, after every session
// of the host was cleaned up.
core::Task<void> run_host_supervisor(std::shared_ptr<HostEntry> entry);

// Starts run_host_supervisor for the entry on the task runtime.
void start_host_supervisor(const std::shared_ptr<HostEntry>& entry);

// Ends every session of the working state and resets it: no slot, no pool, no
// learned limit, no forwards; only exited panes and the remembered ports stay.
core::Task<void> run_session_cleanups(HostConnectionState& state);

// Whether a failure of a pass is permanent (a rejected login or host key, a
// missing password, a broken jump chain), so that the host is not retried by itself.
bool is_auth_failure(const core::AppError& error);

}  // namespace pallex::ssh
