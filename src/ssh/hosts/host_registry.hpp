#pragma once
// The connection manager's process-wide state: one HostEntry per SSH host, the
// page's settings document as the SSH code reads it, the page's opaque
// workspace document, and whether the page has initialised the connections.
// Created on first use, never torn down.

#include "core/json.hpp"
#include "core/result.hpp"
#include "ssh/hosts/host_entry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

// Starts the long-lived tasks of a new host entry: its supervisor and its
// metrics monitor. Installed once when the program starts; until then no host
// can be registered.
using HostTaskStarter = std::function<void(const std::shared_ptr<HostEntry>&)>;
void set_host_task_starter(HostTaskStarter starter);

// The host's entry; a new one (registered, its tasks started) when none exists.
// An entry that left the stored host list is revived with `profile`, both owner
// demands and a new generation; a listed entry is returned untouched, whatever
// `profile` says. Fails with "ssh.host_config_missing" before registering
// anything while no task starter is installed, so an entry never stands
// without its supervisor.
core::Result<std::shared_ptr<HostEntry>> ensure_host_entry(const HostProfile& profile);

// The registered entry, or "ssh.host_config_missing" (no detail).
core::Result<std::shared_ptr<HostEntry>> lookup_host_entry(std::string_view host_id);

// Every registered entry, in registry order (by host id).
std::vector<std::shared_ptr<HostEntry>> host_entries();

// Calls `visit` for every registered entry in registry order within one hold
// of the registry mutex, so a concurrent registration or change of the
// registry sees all of the walk's changes or none. `visit` may take entry
// mutexes (the lock order allows it) but must not touch the registry.
void visit_host_entries(const std::function<void(const std::shared_ptr<HostEntry>&)>& visit);

// A copy of the host's published Snapshot, none when it is not registered.
std::optional<connections::Snapshot> clone_published_snapshot(std::string_view host_id);

// The profile of the host whose published file slot, or else terminal slot,
// holds `session_id`; the first such host in registry order. None for an empty id.
std::optional<HostProfile> find_host_profile_by_session(std::string_view session_id);

// A quick-connect host that a disconnect left without panes and whose
// generation is still `generation`: drops its quick secret, marks it removed
// (announced with a change) and takes it out of the registry. False when any
// condition does not hold.
bool remove_idle_quick_host(const std::shared_ptr<HostEntry>& entry, std::uint64_t generation);

// The page's settings document (config.json) as the connection manager keeps
// it; null until start-up or the page gives one. Replaced whole.
void replace_stored_config(core::Json doc);
core::Json stored_config();
// One value of it by JSON pointer ("/hosts/hosts"), copied under the lock; null when absent.
core::Json stored_config_at(std::string_view pointer);

// The workspace document the page hands over and gets back unread.
void replace_workspace_document(core::Json doc);
core::Json workspace_document();

// Set once by the page's connection initialisation; never cleared.
void mark_connections_initialized();
bool connections_initialized();

// Tests only: forgets every host, the task starter, both documents and the
// initialisation.
void reset_host_registry_for_tests();

}  // namespace pallex::ssh
