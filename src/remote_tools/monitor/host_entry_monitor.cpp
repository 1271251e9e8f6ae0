/*
 * Adapts a host entry to the monitor by projecting its published state and subscribing to its two
 * watches.
 */
#include "remote_tools/monitor/host_entry_monitor.hpp"

namespace pallex::remote_tools {

PublishedTerminal published_terminal(const ssh::PublishedStatePtr& state) {
  PublishedTerminal out;
  // A null state reads as generation 0 with no status and no session.
  if (!state) return out;
  const auto& snapshot = state->snapshot;
  out.generation = snapshot.generation;
  out.removed = snapshot.removed;
  out.status = snapshot.terminal.status;
  // An empty id is left as nullopt, so "no session" has one form.
  if (!snapshot.terminal.session_id.empty()) out.session_id = snapshot.terminal.session_id;
  return out;
}

std::shared_ptr<HostStateSource> host_entry_state_source(const ssh::HostEntry& entry) {
  return std::make_shared<WatchHostStateSource<ssh::PublishedStatePtr>>(
      entry.state_watch.subscribe(), entry.demand_watch.subscribe(), published_terminal);
}

void start_host_monitor(const std::shared_ptr<ssh::HostEntry>& entry, SessionRunners runners) {
  spawn_host_monitor(entry->id(), host_entry_state_source(*entry), std::move(runners));
}

}  // namespace pallex::remote_tools
