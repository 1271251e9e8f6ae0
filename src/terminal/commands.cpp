/*
 * Joins the lists of the five areas into one, in the order written below.
 */
#include "terminal/commands.hpp"

namespace pallex::terminal {

core::Commands commands() {
  core::Commands all;
  for (auto area : {output_commands, recorder_commands, pty_commands, serial_commands, image_commands})
    for (auto& command : area()) all.push_back(std::move(command));
  return all;
}

}  // namespace pallex::terminal
