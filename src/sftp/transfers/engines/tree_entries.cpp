#include "sftp/transfers/engines/tree_entries.hpp"

#include "core/utf8.hpp"
#include "platform/local_fs.hpp"
#include "sftp/file_entry.hpp"
#include "sftp/transfers/engines/workspace_paths.hpp"

#include <algorithm>
#include <cerrno>

namespace pallex::sftp {

bool is_acceptable_tree_name(std::string_view name) {
  if (!is_valid_entry_name(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

PathResult refused_name_record(std::string_view folder, std::string_view name) {
  return PathResult{join_remote_child(folder, core::printable_text(name)), std::nullopt, PathOutcome::Skipped,
                    std::string("invalid entry name")};
}

core::Result<LocalTreeRoot> LocalTreeRoot::resolve(const std::string& root) {
  auto resolved = platform::canonical_path(root);
  if (!resolved) return core::fail("resolve local folder " + root + " failed: " + resolved.error().text());
  LocalTreeRoot r;
  r.given_ = root;
  r.resolved_ = std::move(*resolved);
  return r;
}

core::Result<void> LocalTreeRoot::check_inside(const std::string& path, bool folder) const {
  std::string at = folder ? path : platform::parent_path(path);
  // The common case, without resolving every part of the path: a root named
  // without links and a folder of the tree reached from it one part at a
  // time, no link on the way.
  if (given_ == resolved_ && at.compare(0, given_.size(), given_) == 0 &&
      (at.size() == given_.size() || at[given_.size()] == '/')) {
    const std::string_view below = at.size() == given_.size() ? std::string_view() : std::string_view(at).substr(given_.size() + 1);
    if (platform::Directory::open_beneath(resolved_, below)) return {};
  }
  // The deepest part that exists: a folder not made yet resolves through its parents.
  for (;;) {
    auto resolved = platform::canonical_path(at);
    if (resolved) {
      const std::string& r = *resolved;
      const bool inside = r == resolved_ || (r.size() > resolved_.size() && r.compare(0, resolved_.size(), resolved_) == 0 &&
                                             (resolved_.back() == '/' || r[resolved_.size()] == '/'));
      if (inside) return {};
      break;
    }
    if (resolved.error().code != ENOENT) break;
    const std::string up = platform::parent_path(at);
    if (up.empty() || up == at) break;
    at = up;
  }
  return core::fail("local path " + path + " leaves the folder " + given_);
}

}  // namespace pallex::sftp
