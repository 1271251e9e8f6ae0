#include "terminal/commands.hpp"

namespace pallex::terminal {

void register_recorder_commands(core::CommandRegistry&) {}

}  // namespace pallex::terminal
