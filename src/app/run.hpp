#pragma once

namespace pallex::app {

// Builds and runs the application; returns the process exit status.
int run(int argc, char** argv);

}  // namespace pallex::app
