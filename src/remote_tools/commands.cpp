/*
 * Joins the process, service and cron command lists, in that order, moving each entry out of its
 * temporary list.
 */
#include "remote_tools/commands.hpp"

namespace pallex::remote_tools {

core::Commands commands() {
  core::Commands all;
  for (auto area : {process_commands, service_commands, cron_commands})
    for (auto& command : area()) all.push_back(std::move(command));
  return all;
}

}  // namespace pallex::remote_tools
