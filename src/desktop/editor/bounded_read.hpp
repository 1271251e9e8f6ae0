#pragma once
// Reading a whole local file under a size limit for the editor and the
// preview: a regular file only, opened without blocking, cut at the limit.

#include "core/result.hpp"
#include "platform/whole_file.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pallex::desktop {

// Failure texts: "stat <path> failed: <why>", "read <path> failed: <why>" and
// "file too large for <purpose>: <n> bytes (limit <limit>)". With PathFirst a
// missing file is a "stat" failure, with OpenFirst a "read" one.
core::Result<std::string> read_file_bounded(const std::string& path, std::uint64_t limit, std::string_view purpose,
                                            platform::WholeFileCheck check);

}  // namespace pallex::desktop
