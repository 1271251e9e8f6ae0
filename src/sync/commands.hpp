#pragma once
// The folder compare and sync commands. Each one is declared once, as an
// entry (name, mode, handler) beside its handler in commands/<area>_commands.cpp.

#include "core/commands.hpp"

namespace pallex::sync {

// Every sync command.
core::Commands commands();

core::Commands rule_commands();     // sync_rules_list, sync_rule_save, sync_rule_delete
core::Commands compare_commands();  // sftp_compare, sftp_compare_progress
core::Commands apply_commands();    // sftp_sync

}  // namespace pallex::sync
