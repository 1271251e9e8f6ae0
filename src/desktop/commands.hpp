#pragma once
// The local desktop commands. Each one is declared once, as an entry (name,
// mode, handler) beside its handler in commands/<area>_commands.cpp.

#include "core/commands.hpp"

namespace pallex::desktop {

// Every local desktop command.
core::Commands commands();

core::Commands fs_commands();       // fs_*, fsop_cancel
core::Commands archive_commands();
core::Commands update_commands();   // update_*  // local_extract*, local_compress*, local_archive_tool_status

}  // namespace pallex::desktop
