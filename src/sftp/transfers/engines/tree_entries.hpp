#pragma once
// What the tree transfers do with the entries they meet: the names a listing
// may give (anything that cannot be joined onto its folder as one plain
// component is refused and reported, never used), and the local folder a
// download writes into, outside which nothing is created, opened or replaced.
// (Links: tree_symlinks.hpp.)

#include "core/result.hpp"
#include "sftp/transfers/records/path_result.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <string>
#include <string_view>

namespace pallex::sftp {

// is_valid_entry_name, and no control character (below 0x20, or 0x7f).
bool is_acceptable_tree_name(std::string_view name);

// The skipped record of a refused name: path = the folder joined with the name
// in its printable form (cut, control bytes escaped), message "invalid entry name".
PathResult refused_name_record(std::string_view folder, std::string_view name);

// The local root of a tree transfer, resolved once (links and ".." resolved).
class LocalTreeRoot {
 public:
  // "resolve local folder <root> failed: <error>".
  static core::Result<LocalTreeRoot> resolve(const std::string& root);

  const std::string& resolved() const { return resolved_; }

  // Whether `path` lies inside the root once links are resolved: for a folder
  // its deepest part that exists (itself when it does), for a file the folder
  // that holds it (the file itself may be a link, which a replace swaps, never
  // follows). "local path <path> leaves the folder <root>" otherwise. Blocking.
  core::Result<void> check_inside(const std::string& path, bool folder) const;

 private:
  std::string given_;
  std::string resolved_;
};

}  // namespace pallex::sftp
