#pragma once
// FileEntry (core/file_entry.hpp) filled from SFTP attributes. Also the
// readable text of a failed SFTP call and the check of a single entry name.

#include "core/file_entry.hpp"
#include "sftp/error.hpp"
#include "sftp/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp {

using wire::FileAttributes;

using core::FileEntry;
using core::write_file_entry;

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

// "<operation> <path> failed: <readable SFTP error text>", the path printable.
std::string sftp_error_text(std::string_view operation, std::string_view path, const SftpError& error);

// `name` under the folder `dir`: the name alone when `dir` is empty, no second '/' when it ends with one.
std::string join_entry_path(const std::string& dir, const std::string& name);

// False for "", ".", "..", names holding '/', '\' or a NUL, and names longer
// than kMaxEntryNameBytes (no file system has one).
bool is_valid_entry_name(std::string_view name);

}  // namespace pallex::sftp
