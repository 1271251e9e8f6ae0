#pragma once
// Publishing a host's connection state: the supervisor hands every pass's
// Snapshot here; it becomes the host's published state, and the page hears
// of it, only when something really changed.

#include "ssh/hosts/host_entry.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

// In this order (all but the events under the entry mutex): a Snapshot of a superseded pass
// (`generation` is no longer the entry's) is dropped with no trace; the ids of
// its forwards join the history of their wanted forwards (the last
// kForwardIdHistory per forward); `removed` is set from the entry (unlisted or
// removed); unless it equals the published Snapshot (revision aside) it is
// published with the next revision and sent on "connections://changed", with
// "forward://changed" {hostId, sessionId} first when its forwards differ.
// Comparing costs no JSON conversion; the published JSON text is made once.
void publish_connection_state(HostEntry& entry, std::uint64_t generation, connections::Snapshot snapshot);

// The session of the host's file slot when the published state says it is
// online and `is_alive` still finds it; none otherwise, and for an unknown host.
std::optional<std::string> find_online_session(std::string_view host_id,
                                               const std::function<bool(std::string_view)>& is_alive);

// The same with the session registry's liveness (is_ssh_session_alive).
std::optional<std::string> find_online_session(std::string_view host_id);

}  // namespace pallex::ssh
