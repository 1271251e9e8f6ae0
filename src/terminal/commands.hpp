#pragma once
#include "core/commands.hpp"

namespace pallex::terminal {

// Registers every terminal command; each area has its own file under commands/.
void register_commands(core::CommandRegistry& registry);

void register_output_commands(core::CommandRegistry& registry);    // terminal_output_*
void register_recorder_commands(core::CommandRegistry& registry);  // recorder_*, cast_load
void register_pty_commands(core::CommandRegistry& registry);       // pty_*
void register_serial_commands(core::CommandRegistry& registry);    // serial_*
void register_image_commands(core::CommandRegistry& registry);     // copy/save_terminal_image

}  // namespace pallex::terminal
