#include "terminal/commands.hpp"

namespace pallex::terminal {

void register_commands(core::CommandRegistry& r) {
  register_output_commands(r);
  register_recorder_commands(r);
  register_pty_commands(r);
  register_serial_commands(r);
  register_image_commands(r);
}

}  // namespace pallex::terminal
