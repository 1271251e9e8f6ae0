#include "ssh/commands.hpp"
#include "ssh/config_import/ssh_config_import.hpp"

namespace pallex::ssh {

// ssh_config_parse: the Host blocks of ~/.ssh/config for the page's import.
core::Commands config_import_commands() {
  return {
    core::sync_command("ssh_config_parse", [](const core::Args&) -> core::CommandResult {
      auto entries = ssh_config_parse();
      if (!entries) return std::move(entries).error();
      core::Json out = core::Json::array();
      for (const auto& e : *entries) out.push_back(e.to_json());
      return out;
    }),
  };
}

}  // namespace pallex::ssh
