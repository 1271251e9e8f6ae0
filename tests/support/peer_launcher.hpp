#pragma once
// A launcher for a long-lived peer process of a test (a server, a bus, a
// keyring) that dies with the thread that starts it.

#include "platform/launcher.hpp"

#include <string>

namespace pallex::testing {

// setpriv sets the child's parent-death signal, SIGKILL, then runs `program`:
// when a test process dies, ctest does not wait for its peers, which may hold
// its output open, and nothing is left running. Start it from a thread that
// lives as long as the peer should. A set-group-ID program (ssh-agent) would
// lose the signal as it starts: with `no_new_privs` it starts without its group
// and keeps it.
platform::Launcher peer_launcher(const std::string& program, bool no_new_privs = false);

}  // namespace pallex::testing
