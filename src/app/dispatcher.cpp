/*
 * Routes an invocation by its name. A declared command is run; a name found only in the command
 * table gets a "not available yet" error; any other name is left to the caller, who must then
 * reply. Both lookups use sets built once, on first use.
 */
#include "app/dispatcher.hpp"

#include "app/command_table.hpp"
#include "app/subsystems.hpp"

#include <unordered_map>
#include <unordered_set>

namespace pallex::app {
namespace {

using core::Reply;

// The declared commands by name, gathered on first use.
const std::unordered_map<std::string_view, core::Command>& commands_by_name() {
  // Allocated once and never freed or changed afterwards, so the pointers find_command() returns
  // stay valid until the process ends.
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, core::Command>();
    // emplace keeps the first command when two share a name.
    for (auto& command : all_commands()) out->emplace(command.name, std::move(command));
    return out;
  }();
  return *m;
}

bool in_command_table(std::string_view name) {
  static const auto* names = [] {
    auto* out = new std::unordered_set<std::string_view>();
    for (const auto& e : command_table()) out->insert(e.name);
    return out;
  }();
  return names->count(name) != 0;
}

Reply not_available(std::string_view name) {
  return Reply::error(core::AppError(core::AppErrorCode::ErrorFallback,
                                     "command `" + std::string(name) + "` is not available yet"));
}

}  // namespace

const core::Command* find_command(std::string_view name) {
  const auto& commands = commands_by_name();
  auto it = commands.find(name);
  return it == commands.end() ? nullptr : &it->second;
}

std::size_t built_command_count() { return commands_by_name().size(); }

bool dispatch_command(core::Invocation inv) {
  if (const core::Command* command = find_command(inv.name)) {
    core::run_command(*command, std::move(inv));
    return true;
  }
  if (!in_command_table(inv.name)) return false;
  inv.reply(not_available(inv.name));
  return true;
}

}  // namespace pallex::app
