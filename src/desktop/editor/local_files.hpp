#pragma once
// The local side of the page's editor: the scratch folder, size-limited reads,
// the atomic save, metadata with a revision text, removal, and opening a file
// with its associated program. Paths are the page's; none is confined to the
// scratch folder.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pallex::desktop {

// A file's size and modification time, and a revision text made of both.
struct LocalFileStat {
  std::string revision;              // "<size>:<mtime in ns since the epoch>" (0 ns before the epoch)
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;  // whole seconds; none before the epoch
  bool is_dir = false;

  core::Json to_json() const;
};

// The scratch folder "editor-scratch" in the local data folder, created (0700) on demand.
core::Result<std::filesystem::path> editor_temp_dir();

// The file as UTF-8 text (checked strictly, returned unchanged). Both reads
// take at most kEditorReadMaxBytes, whatever `max_bytes` says; a refusal names
// the limit that applied.
core::Result<std::string> editor_read_text(const std::string& path, std::uint64_t max_bytes);
// The file's bytes in standard base64.
core::Result<std::string> editor_read_base64(const std::string& path, std::uint64_t max_bytes);

// Replaces the file's content atomically (temporary file in the same folder,
// flushed, renamed over it). An existing file keeps its mode and owner; a
// symbolic link keeps pointing at its target, which gets the new content.
core::Result<void> editor_write_text(const std::string& path, std::string_view content);

// Metadata, links followed.
core::Result<LocalFileStat> editor_stat(const std::string& path);

// Removes a file; a missing file is no failure; a folder is not removed.
core::Result<void> editor_remove(const std::string& path);

// Opens the path with its associated program and does not wait for it.
core::Result<void> editor_open_external(const std::string& path);

}  // namespace pallex::desktop
