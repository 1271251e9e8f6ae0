#pragma once
// The terminal's commands. Each one is declared once, as an entry (name, mode,
// handler) beside its handler in commands/<area>_commands.cpp.

#include "core/commands.hpp"

namespace pallex::terminal {

// Every terminal command.
core::Commands commands();

core::Commands output_commands();    // terminal_output_*
core::Commands recorder_commands();  // recorder_*, cast_load
core::Commands pty_commands();       // pty_*
core::Commands serial_commands();    // serial_*
core::Commands image_commands();     // copy/save_terminal_image

}  // namespace pallex::terminal
