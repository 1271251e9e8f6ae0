#pragma once
// Preview reads: a local file's bytes for the page, handed over raw (no base64).

#include "core/result.hpp"

#include <cstdint>
#include <string>

namespace pallex::desktop {

// The file's bytes; the limit is the smaller of max_bytes and 16 MiB, and the
// size texts name that effective limit. Blocking: run it as a blocking job.
core::Result<std::string> read_preview_bytes(const std::string& path, std::uint64_t max_bytes);

}  // namespace pallex::desktop
