#pragma once
// The one handler of the page's invocations of the program's own commands.

#include "core/commands.hpp"

#include <string_view>

namespace pallex::app {

// The declared command of that name, or nothing when none is built yet.
const core::Command* find_command(std::string_view name);

// Finds the command, reads its arguments, runs it (synchronous ones right here,
// on the calling main thread; asynchronous ones as a task) and replies exactly
// once. A name of the command table that no subsystem declares yet answers an
// error that says so. Returns false, without replying, for any other name.
bool dispatch_command(core::Invocation invocation);

// How many of the table's commands are built.
std::size_t built_command_count();

}  // namespace pallex::app
