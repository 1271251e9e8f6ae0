#pragma once
// Sizes and time limits of local terminal sessions.

#include <chrono>
#include <cstddef>

namespace pallex::terminal {

// The reader takes the terminal's output in passes of up to this size (what
// is already waiting is read on into one buffer, so a busy terminal yields
// one chunk per pass instead of one per few KiB).
inline constexpr std::size_t kPtyReadBytes = 65536;

struct PtyTiming {
  // How long a write may wait for a terminal whose input is full (a shell that
  // reads nothing) before it fails instead of holding the caller.
  std::chrono::milliseconds write_limit{10000};
};
// Tests may change it before they start the work that reads it.
PtyTiming& pty_timing();

}  // namespace pallex::terminal
