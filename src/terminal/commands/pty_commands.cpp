#include "terminal/commands.hpp"

namespace pallex::terminal {

void register_pty_commands(core::CommandRegistry&) {}

}  // namespace pallex::terminal
