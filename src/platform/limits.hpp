#pragma once
// Sizes, intervals and time limits of the platform layer, in one place.

#include <chrono>
#include <cstddef>

namespace pallex::platform {

// After a drain request a pseudo-terminal's reader stops at the first empty
// read, or after this much, so that a background process that keeps writing
// cannot hold it forever.
inline constexpr std::size_t kPtyDrainByteLimit = 1024 * 1024;

// Flushing a serial port looks this often whether its output queue still moves.
inline constexpr std::chrono::milliseconds kSerialFlushPollStep{1};

// The file manager gets this long to answer a request to show a file.
inline constexpr std::chrono::milliseconds kFileManagerCallTimeout{5000};

// When the program has ended, the groups of its children still tied to it get
// SIGTERM and, after this grace, SIGKILL; the guard looks this often whether
// they are gone. It keeps at most this many groups.
inline constexpr std::chrono::milliseconds kOrphanGuardGrace{2000};
inline constexpr std::chrono::milliseconds kOrphanGuardPollStep{50};
inline constexpr int kOrphanGuardMaxGroups = 4096;

}  // namespace pallex::platform
