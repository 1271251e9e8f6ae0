#include "app/commands.hpp"
#include "desktop/commands.hpp"
#include "terminal/commands.hpp"

// Each subsystem offers one register_commands; this is the only place that
// knows them all.

namespace pallex::app {

void register_all_commands(core::CommandRegistry& registry) {
  register_shell_commands(registry);
  register_desktop_commands(registry);
  terminal::register_commands(registry);
  desktop::register_commands(registry);
}

}  // namespace pallex::app
