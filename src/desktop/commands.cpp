/*
 * Gathers the command lists of the eight areas into one, in the order the loop names the areas.
 */
#include "desktop/commands.hpp"

namespace pallex::desktop {

core::Commands commands() {
  core::Commands all;
  for (auto area : {fs_commands, archive_commands, update_commands, editor_commands, font_commands, system_commands,
                    picker_commands, web_pane_commands})
    for (auto& command : area()) all.push_back(std::move(command));
  return all;
}

}  // namespace pallex::desktop
