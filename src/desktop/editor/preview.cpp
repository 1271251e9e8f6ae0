/*
 * Reads a file for the preview through read_file_bounded, capping the caller's limit at
 * kPreviewMaxBytes and opening before any check by path.
 */
#include "desktop/editor/preview.hpp"

#include "desktop/editor/bounded_read.hpp"
#include "desktop/limits.hpp"

#include <algorithm>

namespace pallex::desktop {

core::Result<std::string> read_preview_bytes(const std::string& path, std::uint64_t max_bytes) {
  return read_file_bounded(path, std::min(max_bytes, kPreviewMaxBytes), "preview", platform::WholeFileCheck::OpenFirst);
}

}  // namespace pallex::desktop
