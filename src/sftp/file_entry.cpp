/*
 * Turns SFTP attributes into the entry record shown to the user, and SFTP errors into readable
 * sentences. A listing is walked by repeated to_file_entry calls, which share the position stored
 * in the Listing and build one record at a time through build_file_entry. The path helpers work on
 * plain strings and ask nothing of the server.
 */
#include "sftp/file_entry.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sftp/limits.hpp"

#include <array>

namespace pallex::sftp {

namespace {
// The type sits in the bits above the permissions, so it is compared after masking: 0040755 masks
// to 0040000, a folder.
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::uint32_t kTypeSymlink = 0120000;

std::string permission_string(std::uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  // The probe bit moves right from owner read (0400) to others' execute (0001), in the order of
  // the letters. Mode 0100644 gives "rw-r--r--"; the type bits and those for setuid, setgid and
  // sticky are not shown.
  for (int i = 0; i < 9; ++i)
    if (mode & (0400u >> i)) out[i] = kLetters[i];
  return out;
}

}  // namespace

std::string file_kind_name(std::uint32_t file_type) {
  switch (file_type & kFileTypeMask) {
    case kTypeDir:
      return "dir";
    case kTypeSymlink:
      return "symlink";
    default:
      return "file";
  }
}

FileEntry build_file_entry(std::string name, std::string path, const wire::FileAttributes& attrs) {
  FileEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  // Without permissions the type is unknown and 0 falls to "file"; a missing size likewise becomes
  // 0, while the fields below stay unset.
  e.kind = file_kind_name(attrs.permissions.value_or(0));
  e.size = attrs.size.value_or(0);
  if (attrs.mtime) e.modified = *attrs.mtime;
  if (attrs.permissions) e.permissions = permission_string(*attrs.permissions);
  if (attrs.uid) e.owner = std::to_string(*attrs.uid);
  if (attrs.gid) e.group = std::to_string(*attrs.gid);
  return e;
}

std::optional<FileEntry> to_file_entry(Listing& listing) {
  while (listing.next < listing.entries.size()) {
    // The position advances before the name is tested, so a skipped "." or ".." cannot hold the
    // loop in place.
    const auto& entry = listing.entries[listing.next++];
    if (entry.filename == "." || entry.filename == "..") continue;
    return build_file_entry(entry.filename, join_entry_path(listing.dir, entry.filename), entry.attrs);
  }
  return std::nullopt;
}

std::string sftp_error_text(std::string_view operation, std::string_view path, const SftpError& error) {
  static constexpr std::array<std::string_view, 7> kStatusTexts = {
      "No such file",  "Permission denied", "Failure",
      "Bad message",   "No connection",     "Connection lost",
      "Operation unsupported"};
  std::string text = error.text();
  for (std::string_view status : kStatusTexts) {
    // The match is on the text, whatever the error's kind. Texts with another beginning, such as
    // "Timeout", pass through unchanged.
    if (!std::string_view(text).starts_with(status)) continue;
    std::string_view rest = std::string_view(text).substr(status.size());
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    // `rest` is a view into `text`, so the new string must be complete before it replaces the old
    // one. "Failure: Failure" and "Failure: " both become "Failure (server provided no detail)".
    rest = core::trim_ws(rest);
    if (rest.empty() || rest == status)
      text = std::string(status) + " (server provided no detail)";
    else
      text = std::string(status) + ": " + std::string(rest);
    break;
  }
  return std::string(operation) + " " + core::printable_path(path) + " failed: " + text;
}

bool is_valid_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxEntryNameBytes) return false;
  // A NUL would end the path where the server reads it: another entry than the one listed.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string join_entry_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace pallex::sftp
