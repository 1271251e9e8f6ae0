#pragma once
// Whole-file replacement that never leaves a half-written file: the bytes go to
// a temporary file in the same folder, are flushed, renamed over the target,
// and the folder is flushed. On failure the old file is untouched and the
// temporary file removed.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::core {

struct AtomicWriteOptions {
  // The temporary file; default: "<target>.tmp-<random>" beside the target,
  // created exclusively (O_EXCL).
  std::optional<std::filesystem::path> temp_path;
  // Permission bits of the new file (0600 for anything that may hold secrets or private paths).
  unsigned mode = 0600;
};

// Failure texts: "failed to write <temp>: <reason>", "failed to rename <temp> -> <target>: <reason>".
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options = {});

// Creates a folder and its parents with mode 0700 for the ones it creates.
Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace pallex::core
