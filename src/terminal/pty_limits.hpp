#pragma once
// Sizes and time limits of local terminal sessions.

#include <chrono>
#include <cstddef>

namespace pallex::terminal {

// The reader takes the terminal's output in reads of this size.
inline constexpr std::size_t kPtyReadBytes = 8192;

struct PtyTiming {
  // How long a write may wait for a terminal whose input is full (a shell that
  // reads nothing) before it fails instead of holding the caller.
  std::chrono::milliseconds write_limit{10000};
};
// Tests may change it before they start the work that reads it.
PtyTiming& pty_timing();

}  // namespace pallex::terminal
