/*
 * Joins the command lists of the sidecar, process and plugin areas into one, in that order.
 */
#include "extensions/commands.hpp"

namespace pallex::extensions {

core::Commands commands() {
  core::Commands all;
  for (auto area : {sidecar_commands, process_commands, plugin_commands})
    for (auto& command : area()) all.push_back(std::move(command));
  return all;
}

}  // namespace pallex::extensions
