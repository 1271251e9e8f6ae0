#pragma once
// The changes that commands and tasks make to what a host should do, each
// under the entry mutex with the signal it needs, and the wait for the
// published state that answers a change.
//
// A change of the profile or of an owner demand is announced with a new
// generation (publish_host_entry_change: open host-key prompts withdrawn, the
// supervisor's pass for the old generation abandoned); any other change only
// raises the request counter and wakes the supervisor. Every function returns
// the counters to wait for.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/host_entry.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

// connection_panes: the host's panes become `panes`; a new pane id while the
// terminal demand is off turns it on (a new generation). Then a request bump.
// None, and no signal, when `panes` equals the wanted panes.
std::optional<WaitPoint> set_wanted_panes(HostEntry& entry, std::map<std::string, PaneSpec> panes);

// connections_initialize, for a host with a transfer waiting for its connection
// or an enabled sync rule: the file demand is set. A request bump.
WaitPoint want_file_transport(HostEntry& entry);

// connection_ensure: when the owner's demand is off, the profile is replaced
// and the demand set (a new generation). Then a request bump.
WaitPoint ensure_owner_wanted(HostEntry& entry, const HostProfile& profile, OwnerKind owner);

// connection_reconnect: the profile replaced, the terminal demand set; always a new generation.
WaitPoint reconnect_host(HostEntry& entry, const HostProfile& profile);

// connection_forward_start: the forward wanted (with its tunnel rule when one
// is given); the terminal demand set when off (a new generation). Then a request bump.
WaitPoint want_forward(HostEntry& entry, const ForwardSpec& spec, std::optional<std::string> rule_id);

// connection_forward_stop: the wanted forward whose history holds `forward_id`
// is no longer wanted. None when no wanted forward ran under that id.
std::optional<WaitPoint> stop_wanted_forward(HostEntry& entry, std::string_view forward_id);

// connection_close_pane, connection_close_channel: the pane is no longer
// wanted. None when the host has no such pane.
std::optional<WaitPoint> remove_wanted_pane(HostEntry& entry, std::string_view pane_id);

// connection_disconnect: both owner demands off, every forward dropped (the
// panes stay); a new generation.
WaitPoint disconnect_host(HostEntry& entry);

// Settings resync: the host left the stored host list; both demands off,
// unlisted; a new generation. Quick-connect hosts are never unlisted (none).
std::optional<WaitPoint> mark_host_unlisted(HostEntry& entry);

// Settings resync: the stored profile changed. The profile is replaced; a new
// generation when the terminal slot is online or when a setting the sessions
// are built from changed (host, port, user, auth, jump chain, agent
// forwarding, pool), so that an attempt in flight or a host stopped after a
// rejected login starts over with it; otherwise none (the next connection
// reads the new profile anyway).
std::optional<WaitPoint> replace_host_profile(HostEntry& entry, const HostProfile& profile);

// Settings resync: forwards bound to a tunnel rule that `stale` finds stale
// (given the forward key and the rule id) are no longer wanted. A request bump
// when any went, else none.
using StaleRuleBinding = std::function<bool(const std::string& forward_key, const std::string& rule_id)>;
std::optional<WaitPoint> remove_rule_forwards(HostEntry& entry, const StaleRuleBinding& stale);

// Waits until the published state answers `point`: the entry still has that
// generation and the published state has it too, with at least that request
// and settled. A copy of that state; "ssh.connection_superseded" when the
// generation moved on (the profile or a demand changed again) or the entry's
// watches closed. No time limit and no polling: it sleeps on the watches.
core::Task<core::Result<connections::Snapshot>> wait_for_connection_state(std::shared_ptr<HostEntry> entry,
                                                                          WaitPoint point);

}  // namespace pallex::ssh
