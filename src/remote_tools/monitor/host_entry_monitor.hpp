#pragma once
// The monitor of a connection-manager host entry: it follows the entry's
// published state and generation, and holds only their receivers, so the
// entry's end (its senders gone) ends the monitor.

#include "remote_tools/monitor/host_monitor.hpp"
#include "ssh/hosts/host_entry.hpp"

#include <memory>

namespace pallex::remote_tools {

// What the monitor reads of a published state: its terminal slot.
PublishedTerminal published_terminal(const ssh::PublishedStatePtr& state);

// A source over the entry's watches.
std::shared_ptr<HostStateSource> host_entry_state_source(const ssh::HostEntry& entry);

// Starts the entry's monitor task; part of the task starter of every new host entry.
void start_host_monitor(const std::shared_ptr<ssh::HostEntry>& entry, SessionRunners runners = session_tool_runner);

}  // namespace pallex::remote_tools
