/*
 * Cuts and joins remote paths purely as text, so a result depends only on the characters passed
 * in. Joining, taking the last component and testing containment share one helper that drops
 * trailing slashes and so turns "/" into empty text.
 */
#include "sftp/transfers/engines/workspace_paths.hpp"

namespace pallex::sftp {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string remote_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string join_remote_child(std::string_view folder, std::string_view name) {
  std::string out(without_trailing_slashes(folder));
  out += '/';
  out += name;
  return out;
}

std::optional<std::string_view> RemotePathPieces::next() {
  // Empty remaining text can still be a piece, as after "b" and "a" of "/a/b", so a flag marks the
  // end.
  if (done_) return std::nullopt;
  const auto slash = rest_.rfind('/');
  if (slash == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  const std::string_view piece = rest_.substr(slash + 1);
  rest_ = rest_.substr(0, slash);
  return piece;
}

RemotePathPieces split_remote_path(std::string_view path) { return RemotePathPieces(path); }

std::string_view remote_last_component(std::string_view path) {
  return split_remote_path(without_trailing_slashes(path)).next().value_or(std::string_view());
}

bool is_same_or_inside(std::string_view path, std::string_view root) {
  if (path == root) return true;
  const std::string_view base = without_trailing_slashes(root);
  // The size test keeps the index in range; for the root "/" the base is empty and index 0 must be
  // the slash.
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

}  // namespace pallex::sftp
