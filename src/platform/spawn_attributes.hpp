#pragma once
// What every child the backend starts gets, whether through the launcher or
// into a pseudo-terminal: its own session (so its own process group, which
// kill and terminate signal as a whole), default handling of every signal and
// an empty signal mask, whatever the backend's threads had set.

#include <spawn.h>

#include <csignal>

namespace pallex::platform {

inline void set_own_session_spawn_attributes(posix_spawnattr_t& attr) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace pallex::platform
