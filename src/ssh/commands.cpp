#include "ssh/commands.hpp"

namespace pallex::ssh {

core::Commands commands() {
  auto all = vault_commands();
  return all;
}

}  // namespace pallex::ssh
