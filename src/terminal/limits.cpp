/*
 * Hands every caller the same timing object, built on first use.
 */
#include "terminal/limits.hpp"

namespace pallex::terminal {

TerminalTiming& terminal_timing() {
  static TerminalTiming timing;
  return timing;
}

}  // namespace pallex::terminal
