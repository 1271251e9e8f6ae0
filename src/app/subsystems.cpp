#include "app/subsystems.hpp"

#include "app/commands.hpp"
#include "app/app_config.hpp"
#include "app/lifecycle_steps.hpp"
#include "desktop/commands.hpp"
#include "extensions/commands.hpp"
#include "extensions/plugin_install.hpp"
#include "extensions/plugin_process.hpp"
#include "extensions/sidecar.hpp"
#include "terminal/commands.hpp"
#include "terminal/start.hpp"

#include <mutex>

namespace pallex::app {

core::Commands all_commands() {
  core::Commands all;
  for (auto list : {shell_commands, desktop_commands, terminal::commands, desktop::commands, extensions::commands})
    for (auto& command : list()) all.push_back(std::move(command));
  return all;
}

void start_subsystems() {
  static std::once_flag once;
  std::call_once(once, [] {
    terminal::start();
    // Plugin packages are checked against the key the build names for updates.
    extensions::set_plugin_signing_key(make_app_config().plugins["updater"].value("pubkey", std::string()));
    // At exit every sidecar ends first, then every plugin process.
    add_exit_step("sidecars", extensions::kill_all_sidecars);
    add_exit_step("plugin processes", extensions::kill_all_local_processes);
  });
}

}  // namespace pallex::app
