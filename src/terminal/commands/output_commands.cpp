#include "terminal/commands.hpp"

namespace pallex::terminal {

void register_output_commands(core::CommandRegistry&) {}

}  // namespace pallex::terminal
