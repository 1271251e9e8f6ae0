#include "terminal/commands.hpp"

namespace pallex::terminal {

void register_image_commands(core::CommandRegistry&) {}

}  // namespace pallex::terminal
