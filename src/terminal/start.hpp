#pragma once

namespace pallex::terminal {

// Sets up what the terminal offers once the program starts: the output
// commands find local and serial terminals by id. Safe to call again.
void start();

// Program exit: ends every local terminal and serial port, waits (within the
// timing record's limit) for their readers to finish, then writes out every
// recording's buffer.
void stop();

}  // namespace pallex::terminal
