#include "app/subsystems.hpp"

#include "app/commands.hpp"
#include "desktop/commands.hpp"
#include "terminal/commands.hpp"
#include "terminal/start.hpp"

#include <mutex>

namespace pallex::app {

core::Commands all_commands() {
  core::Commands all;
  for (auto list : {shell_commands, desktop_commands, terminal::commands, desktop::commands})
    for (auto& command : list()) all.push_back(std::move(command));
  return all;
}

void start_subsystems() {
  static std::once_flag once;
  std::call_once(once, [] { terminal::start(); });
}

}  // namespace pallex::app
