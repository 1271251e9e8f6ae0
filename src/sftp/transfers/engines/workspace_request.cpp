/*
 * Turns one JSON request into a FileOperation and works out where each of its paths goes. Reading
 * checks the shape and types of the values and throws on a bad one. The action stays plain text at
 * that stage, so an unknown one still reads as a record and only turns into nothing when it is
 * parsed. Targets are then computed one path at a time, from the names for a rename and from the
 * destination otherwise.
 */
#include "sftp/transfers/engines/workspace_request.hpp"

#include "platform/local_fs.hpp"
#include "sftp/transfers/engines/workspace_paths.hpp"

namespace pallex::sftp {
namespace {

// The system's calls take a path up to its first NUL: another file than the one named.
std::string read_path(const core::RecordJson& v) {
  std::string text = core::read_record_string(v);
  // A std::string carries its length, so the search sees a NUL where a C string would end: "/a",
  // NUL, "b" is refused at byte 2.
  if (const auto nul = text.find('\0'); nul != std::string::npos)
    throw core::RecordError("invalid value: a path with a NUL character (at byte " + std::to_string(nul) + ")");
  return text;
}

}  // namespace

FileOperation read_file_operation(const core::RecordJson& v) {
  // An array may leave out the last value (recursive, which defaults to false).
  const core::RecordFields f(v, "struct FileOperation",
                             {"opId", "sessionId", "action", "paths", "destination", "mode", "names", "recursive"}, 7);
  FileOperation op;
  op.op_id = f.required("opId", core::read_record_string);
  op.session_id = f.optional("sessionId", core::read_record_string);
  op.action = f.required("action", core::read_record_string);
  op.paths = f.required("paths", [](const core::RecordJson& x) { return core::read_record_list(x, read_path); });
  op.destination = f.optional("destination", read_path);
  op.mode = f.optional("mode", core::read_record_u32);
  op.names = f.optional("names", [](const core::RecordJson& x) {
    auto pairs = core::read_record_map(x, core::read_record_string);
    // Should two pairs share a key, the map keeps the first.
    return std::map<std::string, std::string>(std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
  });
  op.recursive = f.defaulted("recursive", core::read_record_bool, false);
  return op;
}

std::optional<FileAction> parse_file_action(std::string_view text) {
  if (text == "copy") return FileAction::Copy;
  if (text == "move") return FileAction::Move;
  if (text == "delete") return FileAction::Delete;
  if (text == "chmod") return FileAction::Chmod;
  if (text == "rename") return FileAction::Rename;
  return std::nullopt;
}

std::optional<std::string> file_operation_target(FileAction action, const std::string& path,
                                                 const std::optional<std::string>& destination,
                                                 const std::optional<std::map<std::string, std::string>>& names,
                                                 bool remote) {
  if (action == FileAction::Rename) {
    if (!names) return std::nullopt;
    // The lookup compares exact text: the key "/a/b" is not found for the listed path "/a/b/".
    const auto it = names->find(path);
    if (it == names->end()) return std::nullopt;
    if (remote) return join_remote_child(remote_parent(path), it->second);
    return platform::join_path(platform::parent_path(path), it->second);
  }
  if (!destination) return std::nullopt;
  // Trailing slashes on either side make no difference: "/a/b/" into "/d/" gives "/d/b".
  if (remote) return join_remote_child(*destination, remote_last_component(path));
  return platform::join_path(*destination, platform::file_name(path));
}

}  // namespace pallex::sftp
