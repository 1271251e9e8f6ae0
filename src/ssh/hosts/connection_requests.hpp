#pragma once
// The page's wishes for one host that wait for an answer: a transport for an
// owner, a new profile, a pane, or none of it. Each changes the host's wanted
// state, then waits (no time limit of its own) for the supervisor's settled
// state of that change; a later change of the same host makes the wait fail
// with "ssh.connection_superseded", and the page asks again.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/connection_state.hpp"
#include "ssh/hosts/host_profile.hpp"
#include "ssh/hosts/owner_kind.hpp"

#include <string>

namespace pallex::ssh {

// connection_ensure: registers the host when needed; when the owner did not
// want it yet, the profile is replaced and the demand turned on. The owner's
// session id once the state settles, else the slot's error
// ("ssh.connect_failed_or_timeout" when it has none).
core::Task<core::Result<std::string>> ensure_connection(HostProfile profile, OwnerKind owner);

// connection_session: the owner's session once settled; never asks for a
// connection ("ssh.connect_failed_or_timeout" at once when the owner does not
// want one).
core::Task<core::Result<std::string>> wait_for_owner_session(std::string host_id, OwnerKind owner);

// connection_disconnect: both demands off and every forward dropped (panes
// stay); waits. A quick-connect host that is left without panes and unchanged
// is then forgotten with its in-memory password.
core::Task<core::Result<void>> disconnect_connection(std::string host_id);

// connection_reconnect: the profile replaced and the terminal demand on, with
// a new generation; the settled pass's result. `host_id` must be the profile's
// id, checked before anything is registered or changed.
core::Task<core::Result<connections::ReconnectResult>> reconnect_connection(std::string host_id, HostProfile profile);

// connection_pane: the host's settled state once the wanted pane is in it, or
// the pane's error. A pane that is not wanted is "ssh.connection_superseded".
core::Task<core::Result<connections::Snapshot>> wait_for_pane(std::string pane_id, std::string host_id);

// connection_close_pane: the pane is no longer wanted (of whichever host has
// it); waits for the pass that closes its channel. An unknown pane is done at once.
core::Task<core::Result<void>> close_wanted_pane(std::string pane_id);

// connection_close_channel: the same for the pane whose published channel is
// `channel_id`; an id no published pane carries changes nothing.
core::Task<core::Result<void>> close_pane_channel(std::string channel_id);

}  // namespace pallex::ssh
