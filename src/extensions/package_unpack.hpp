#pragma once
// Unpacking a plugin package with the local tar, fed through its standard
// input with the tar stream we inflate from the package ourselves. At most a
// given number of bytes of tar stream go in: past that, tar is stopped and the
// unpacking fails. Since tar can write no more member data than its stream
// holds, a package never writes more than that, whatever its listing said.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pallex::extensions {

// Unpacks the gzip-compressed tar `package` into the existing folder `into`
// (files owned by the user who unpacks). Failures: "plugin package unpacked
// more than <n> bytes: unpacking stopped"; "archive.extract_failed: <tar's
// words>" (also for a package that is no gzip data); "archive.command_failed:
// tar: <reason>" when tar cannot be started.
core::Result<void> unpack_plugin_package(std::string_view package, const std::filesystem::path& into,
                                         std::uint64_t max_bytes);

}  // namespace pallex::extensions
