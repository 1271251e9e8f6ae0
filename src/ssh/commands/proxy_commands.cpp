#include "platform/system_proxy.hpp"
#include "ssh/commands.hpp"

namespace pallex::ssh {

// system_proxy_snapshot: the system proxy as the page shows it.
core::Commands proxy_commands() {
  return {
    core::sync_command("system_proxy_snapshot", [](const core::Args&) -> core::CommandResult {
      return platform::system_proxy_snapshot().to_json();
    }),
  };
}

}  // namespace pallex::ssh
