#pragma once
// The local desktop commands. Each one is declared once, as an entry (name,
// mode, handler) beside its handler in commands/<area>_commands.cpp.

#include "core/commands.hpp"

namespace pallex::desktop {

// Every local desktop command.
core::Commands commands();

core::Commands fs_commands();       // fs_*, fsop_cancel
core::Commands archive_commands();  // local_extract*, local_compress*, local_archive_tool_status
core::Commands update_commands();   // update_*
core::Commands editor_commands();   // editor_*, preview_local_read_bytes
core::Commands font_commands();     // font_*
core::Commands system_commands();   // host_probe, list_shells, key_fingerprint
core::Commands picker_commands();   // pick_local_*
core::Commands web_pane_commands(); // web_pane_*

}  // namespace pallex::desktop
