#pragma once
#include "core/commands.hpp"

namespace pallex::app {

// Registers the commands of every subsystem (command_setup.cpp).
void register_all_commands(core::CommandRegistry& registry);

// The application shell's own commands (commands.cpp).
void register_shell_commands(core::CommandRegistry& registry);

// The desktop utility and tray commands (desktop_commands.cpp).
void register_desktop_commands(core::CommandRegistry& registry);

}  // namespace pallex::app
