#pragma once
// Sizes and time limits of local terminal sessions.

#include <chrono>
#include <cstddef>

namespace pallex::terminal {

// The reader takes the terminal's output in passes of up to this size (what
// is already waiting is read on into one buffer, so a busy terminal yields
// one chunk per pass instead of one per few KiB).
inline constexpr std::size_t kPtyReadBytes = 65536;

// Input waiting to be written to a terminal: at most this many bytes and this
// many writes; a write beyond either fails at once.
inline constexpr std::size_t kPtyInputQueueBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kPtyInputQueueWrites = 4096;

struct PtyTiming {
  // How long the session's writer waits for a terminal whose input is full (a
  // shell that reads nothing) before that write fails.
  std::chrono::milliseconds write_limit{10000};
};
// Tests may change it before they start the work that reads it.
PtyTiming& pty_timing();

}  // namespace pallex::terminal
