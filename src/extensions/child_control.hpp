#pragma once
// What the sidecars and plugin processes share about their children: ending a
// child's whole process group.

#include "platform/launcher.hpp"

#include <chrono>

namespace pallex::extensions {

// Ends the child's process group: SIGTERM, then SIGKILL after `grace`, and
// reaps the child. Also when the child itself has already ended, so that a
// program it started and that still holds its pipes ends with it.
void end_process_group(platform::ChildProcess& child, std::chrono::milliseconds grace);

}  // namespace pallex::extensions
