#pragma once
// The one handler of the page's invocations of the program's own commands.

#include "core/commands.hpp"

namespace pallex::app {

// The handlers of every subsystem, registered once by install_commands.
const core::CommandRegistry& command_registry();

// Registers every subsystem's commands; checks each against the command table
// (unknown name or wrong mode is a programming error and throws). Idempotent.
void install_commands();

// Finds the command, reads its arguments, runs it (synchronous ones right here,
// on the calling main thread; asynchronous ones as a task) and replies exactly
// once. Returns false, without replying, when no command has that name.
bool dispatch_command(core::Invocation invocation);

// How many of the table's commands have a handler.
std::size_t built_command_count();

}  // namespace pallex::app
