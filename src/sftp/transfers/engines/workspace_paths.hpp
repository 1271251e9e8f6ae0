#pragma once
// Remote path texts as the workspace file operations take them apart and join
// them: '/'-separated, never normalised, never sent to the server for this.

#include <optional>
#include <string>
#include <string_view>

namespace pallex::sftp {

// The text before the last '/'; "/" when that text is empty or there is no '/'.
// remote_parent("/a/b") is "/a", remote_parent("/a") and remote_parent("x") are "/".
std::string remote_parent(std::string_view path);

// `folder` without its trailing '/' characters, then "/", then `name`:
// ("/", "x") gives "/x", ("/a//", "x") gives "/a/x".
std::string join_remote_child(std::string_view folder, std::string_view name);

// The '/'-separated pieces of a path, taken from the end: "/a/b" gives "b",
// "a", "" and then nothing. The views point into the text split.
class RemotePathPieces {
 public:
  explicit RemotePathPieces(std::string_view path) : rest_(path) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
RemotePathPieces split_remote_path(std::string_view path);

// The last component of a remote path: what follows its last '/' once its
// trailing '/' characters are gone; empty for "/".
std::string_view remote_last_component(std::string_view path);

// Whether `path` is `root`, or begins with `root` (its trailing '/' characters
// removed) followed by "/". The root "/" holds every absolute path, and
// "/ab" is not inside "/a".
bool is_same_or_inside(std::string_view path, std::string_view root);

}  // namespace pallex::sftp
