#pragma once
// The names of every command the page can invoke and whether each runs on the
// main thread (Sync) or as a task on the runtime (Async).

#include "core/commands.hpp"

#include <array>
#include <string_view>

namespace pallex::app {

inline constexpr std::size_t kCommandCount = 175;

struct CommandEntry {
  std::string_view name;
  core::CommandMode mode;
};

const std::array<CommandEntry, kCommandCount>& command_table();

}  // namespace pallex::app
