#pragma once
// Starting the application again after an update.

#include "core/result.hpp"

#include <filesystem>

namespace pallex::app {

// Runs the exit steps, then replaces this process with `executable`, given the
// arguments this process was started with (its program name excluded).
// Returns only when the new program could not be started.
core::Result<void> restart_application(const std::filesystem::path& executable);

}  // namespace pallex::app
