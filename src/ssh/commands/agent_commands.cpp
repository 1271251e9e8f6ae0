#include "ssh/auth/agent_status.hpp"
#include "ssh/commands.hpp"

namespace pallex::ssh {

// ssh_agent_status: what the local agent holds; never fails.
core::Commands agent_commands() {
  return {
    core::async_command("ssh_agent_status", [](core::Args) -> core::Task<core::CommandResult> {
      const AgentStatus status = co_await ssh_agent_status();
      co_return status.to_json();
    }),
  };
}

}  // namespace pallex::ssh
