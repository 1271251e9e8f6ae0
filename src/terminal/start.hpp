#pragma once

namespace pallex::terminal {

// Sets up what the terminal offers once the program starts: the output
// commands find local and serial terminals by id. Safe to call again.
void start();

}  // namespace pallex::terminal
