#pragma once
// The application shell's commands; each is declared once, beside its handler.

#include "core/commands.hpp"

namespace pallex::app {

core::Commands shell_commands();    // store_*, file_operation_cancel (commands.cpp)
core::Commands desktop_commands();  // desktop utilities and the tray's lists (desktop_commands.cpp)

}  // namespace pallex::app
