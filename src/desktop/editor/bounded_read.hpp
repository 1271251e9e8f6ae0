#pragma once
// Reading a whole local file under a size limit. The file is opened without
// blocking and must be a regular file, so a FIFO or a device is refused at once
// instead of hanging the caller; at most limit + 1 bytes are ever read, so a
// file that grows after its size was checked is still cut at the limit.

#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pallex::desktop {

enum class SizeCheck {
  // The path's metadata first ("stat" failures for a missing file), then open.
  StatPath,
  // Open first ("read" failures for a missing file), then the opened file's metadata.
  StatOpened,
};

// Failure texts: "stat <path> failed: <why>", "read <path> failed: <why>" and
// "file too large for <purpose>: <n> bytes (limit <limit>)".
core::Result<std::string> read_file_bounded(const std::string& path, std::uint64_t limit, std::string_view purpose,
                                            SizeCheck order);

}  // namespace pallex::desktop
