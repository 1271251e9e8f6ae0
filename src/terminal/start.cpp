/*
 * Connects the terminal's output sources at startup and shuts sessions down at exit.
 */
#include "terminal/start.hpp"

#include "terminal/limits.hpp"
#include "terminal/pty_session.hpp"
#include "terminal/reader_threads.hpp"
#include "terminal/recorder.hpp"
#include "terminal/serial_session.hpp"

#include <cstdio>

namespace pallex::terminal {

void start() {
  register_pty_output_source();
  register_serial_output_source();
}

void stop() {
  kill_all_ptys();
  serial_kill_all();
  // Running out of time is only reported; the recorders are flushed either way, after the sessions
  // have been ended.
  if (!reader_threads().join_all(terminal_timing().reader_exit_wait))
    std::fprintf(stderr, "pallex: %zu terminal readers still running at exit\n", reader_threads().size());
  flush_all_recorders();
}

}  // namespace pallex::terminal
