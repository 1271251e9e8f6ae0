#include "terminal/start.hpp"

#include "terminal/pty_session.hpp"
#include "terminal/serial_session.hpp"

namespace pallex::terminal {

void start() {
  register_pty_output_source();
  register_serial_output_source();
}

}  // namespace pallex::terminal
