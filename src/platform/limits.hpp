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

}  // namespace pallex::platform
