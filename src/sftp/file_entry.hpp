#pragma once
// FileEntry: one directory entry as the page receives it, filled from SFTP
// attributes (or, by the local browser, from local files). Also the readable
// text of a failed SFTP call and the check of a single entry name.

#include "core/json.hpp"
#include "sftp/error.hpp"
#include "sftp/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp {

using wire::FileAttributes;

struct FileEntry {
  std::string name;
  std::string path;
  std::string kind;  // "dir", "file" or "symlink"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
  std::optional<std::string> permissions;
  std::optional<std::string> owner;
  std::optional<std::string> group;

  bool operator==(const FileEntry&) const = default;
};

// One remote directory as read through the client, walked by `to_file_entry`.
struct Listing {
  std::string dir;
  std::vector<wire::NameEntry> entries;
  std::size_t next = 0;
};

// "dir" for 0o040000, "symlink" for 0o120000, "file" for any other file type.
std::string file_kind_name(std::uint32_t file_type);

// The record of `name` at `path` from its attributes; links are reported as themselves.
FileEntry build_file_entry(std::string name, std::string path, const wire::FileAttributes& attrs);

// The next entry of the listing, "." and ".." skipped; nothing at its end.
std::optional<FileEntry> to_file_entry(Listing& listing);

// The JSON object in key order, absent optional keys left out.
core::Json write_file_entry(const FileEntry& entry);

// "<operation> <path> failed: <readable SFTP error text>".
std::string sftp_error_text(std::string_view operation, std::string_view path, const SftpError& error);

// False for "", ".", ".." and names holding '/' or '\'.
bool is_valid_entry_name(std::string_view name);

}  // namespace pallex::sftp
