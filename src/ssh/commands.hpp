#pragma once
// The SSH commands. Each one is declared once, as an entry (name, mode,
// handler) beside its handler in commands/<area>_commands.cpp.

#include "core/commands.hpp"

namespace pallex::ssh {

// Every SSH command.
core::Commands commands();

core::Commands vault_commands();     // vault_*
core::Commands host_key_commands();  // ssh_host_key_decide, known_hosts_*
core::Commands config_import_commands();  // ssh_config_parse
core::Commands proxy_commands();          // system_proxy_snapshot
core::Commands agent_commands();          // ssh_agent_status
core::Commands exec_commands();           // ssh_exec, ssh_exec_with_progress
core::Commands channel_commands();        // ssh_attach_channel, ssh_detach_channel
core::Commands exec_stream_commands();    // ssh_exec_stream*
core::Commands connection_commands();     // connections_initialize, connection_*, forward_emit_change
core::Commands shell_commands();          // ssh_write, ssh_resize
core::Commands forward_commands();        // connection_forward_*, ssh_port_forward_list, remote forward probe and fix

}  // namespace pallex::ssh
