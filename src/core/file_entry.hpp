#pragma once
// FileEntry: one directory entry as the page receives it, remote (SFTP) or
// local. Each side fills it from its own metadata; the JSON form is shared.

#include "core/json.hpp"
#include "core/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pallex::core {

struct FileEntry {
  std::string name;
  std::string path;
  std::string kind;  // "dir", "file" or "symlink"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;  // whole seconds since 1970
  std::optional<std::string> permissions;
  std::optional<std::string> owner;
  std::optional<std::string> group;

  bool operator==(const FileEntry&) const = default;
};

// The JSON object in key order, absent optional keys left out.
Json write_file_entry(const FileEntry& entry);
// The same object written into `out`, for a listing too large to build as a value.
void write_file_entry(JsonWriter& out, const FileEntry& entry);

}  // namespace pallex::core
