#include "app/run.hpp"

#include "app/dispatcher.hpp"
#include "app/store.hpp"
#include "core/registries.hpp"

#include <cstdio>

namespace pallex::app {

// Until the desktop window exists this is a headless self-check: it installs
// every command and loads the stored settings, then reports what it found.
int run(int, char**) {
  install_commands();
  load_stored_config();
  core::connection_manager_state().app_handle_set = true;
  std::printf("pallex: %zu of 175 commands built; no window yet (headless self-check)\n", built_command_count());
  return 0;
}

}  // namespace pallex::app
