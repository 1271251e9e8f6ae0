#pragma once
// The remote host tool commands. Each one is declared once, as an entry (name,
// mode, handler) beside its handler in commands/<area>_commands.cpp.

#include "core/commands.hpp"

namespace pallex::remote_tools {

// Every remote host tool command.
core::Commands commands();

core::Commands process_commands();  // list_processes, kill_process
core::Commands service_commands();  // probe_init_system, list_services, service_action
core::Commands cron_commands();     // list_cron_jobs, save_user_crontab

}  // namespace pallex::remote_tools
