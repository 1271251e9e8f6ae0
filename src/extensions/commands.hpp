#pragma once
// The extensions' commands. Each one is declared once, as an entry (name,
// mode, handler) beside its handler in commands/<area>_commands.cpp.

#include "core/commands.hpp"

namespace pallex::extensions {

// Every extensions command.
core::Commands commands();

core::Commands sidecar_commands();  // sidecar_*
core::Commands process_commands();  // process_*
core::Commands plugin_commands();   // plugin_*

}  // namespace pallex::extensions
