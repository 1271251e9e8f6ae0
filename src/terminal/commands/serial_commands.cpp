#include "terminal/commands.hpp"

namespace pallex::terminal {

void register_serial_commands(core::CommandRegistry&) {}

}  // namespace pallex::terminal
