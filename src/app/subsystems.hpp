#pragma once
// The one place that knows every subsystem: the commands each declares and
// what each sets up when the program starts.

#include "core/commands.hpp"

namespace pallex::app {

// Every declared command: each subsystem's list, gathered here.
core::Commands all_commands();

// Starts every subsystem (lookups and hooks they offer each other), once;
// later calls do nothing. Start-up, the harness and the test host call it.
void start_subsystems();

}  // namespace pallex::app
