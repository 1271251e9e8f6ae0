#pragma once
// The names of every command the page can invoke and whether each runs on the
// main thread (Sync) or as a task on the runtime (Async). Commands are declared
// by their subsystems (app/subsystems.cpp gathers them); this list only checks
// them (a test) and lets a name not built yet answer "not available yet".

#include "core/commands.hpp"

#include <array>
#include <string_view>

namespace pallex::app {

inline constexpr std::size_t kCommandCount = 175;

struct TableEntry {
  std::string_view name;
  core::CommandMode mode;
};

const std::array<TableEntry, kCommandCount>& command_table();

}  // namespace pallex::app
