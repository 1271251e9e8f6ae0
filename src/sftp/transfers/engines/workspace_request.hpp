#pragma once
// One request of the file manager's multi-path operations (`file_operation`):
// {"opId","sessionId","action","paths","destination","mode","names",
// "recursive"}, or an array of these values in this order. A request with a
// sessionId works on remote paths, one without on local paths.

#include "core/json_record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp {

enum class FileAction { Copy, Move, Delete, Chmod, Rename };

struct FileOperation {
  std::string op_id;
  std::optional<std::string> session_id;
  // As sent; file_operation refuses an unknown one ("unsupported file operation").
  std::string action;
  // Handled in list order.
  std::vector<std::string> paths;
  // The folder copy and move put the paths into.
  std::optional<std::string> destination;
  // The new permission bits of chmod.
  std::optional<std::uint32_t> mode;
  // The new names of rename, keyed by the path exactly as listed.
  std::optional<std::map<std::string, std::string>> names;
  // chmod also changes everything below a folder.
  bool recursive = false;
};

// Strict (core::RecordError): a missing opId, action or paths, or any value
// of the wrong type, fails; so does a path or destination holding a NUL
// character, which the system would cut there.
FileOperation read_file_operation(const core::RecordJson& v);

// "copy", "move", "delete", "chmod", "rename"; nothing for any other text.
std::optional<FileAction> parse_file_action(std::string_view text);

// Where `path` goes: for rename its parent joined with names[path] (nothing
// without an entry); for the other actions the destination joined with the
// path's last component (nothing without a destination). Remote paths are
// joined with '/', local ones by the platform's rules.
std::optional<std::string> file_operation_target(FileAction action, const std::string& path,
                                                 const std::optional<std::string>& destination,
                                                 const std::optional<std::map<std::string, std::string>>& names,
                                                 bool remote);

}  // namespace pallex::sftp
