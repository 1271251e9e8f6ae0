// The local walks of the workspace file operations. The listed path's parent
// folder is opened by its path (links in it are the user's own choice); from
// there every entry is examined, opened, created and removed relative to the
// descriptor of its folder, and folders below it are opened without following
// links. A folder swapped for a link while we work is therefore never entered,
// and nothing outside the listed entry is touched.

#include "platform/local_fs.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/engines/target_commit.hpp"
#include "sftp/transfers/engines/workspace_paths.hpp"
#include "sftp/transfers/engines/workspace_walks.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace pallex::sftp::workspace {
namespace {

using platform::Directory;
using platform::EntryKind;
using platform::OsError;

using Folder = std::shared_ptr<Directory>;

core::AppError os_failure(const OsError& e) { return core::fail(e.text()); }

// An entry as its folder's descriptor and its own name, with its path for messages.
struct Place {
  Folder folder;
  std::string name;
  std::string path;
};

// The folder holding the entry `path` names ("." for a bare name).
core::Result<Place> place_of(const std::string& path) {
  std::string parent = platform::parent_path(path);
  auto opened = Directory::open(parent.empty() ? std::string(".") : parent, Directory::LastLink::Follow);
  if (!opened) return os_failure(opened.error());
  return Place{std::make_shared<Directory>(std::move(*opened)), platform::file_name(path), path};
}

// The place of a child of the folder `p`, opened without following a link.
core::Result<Folder> open_folder(const Place& p) {
  auto opened = p.folder->open_child(p.name);
  if (!opened) return os_failure(opened.error());
  return std::make_shared<Directory>(std::move(*opened));
}

// Every name the folder lists ("." and ".." left out).
core::Result<std::vector<std::string>> list_names(Directory& folder) {
  std::vector<std::string> names;
  for (;;) {
    auto next = folder.next();
    if (!next) return os_failure(next.error());
    if (!*next) return names;
    names.push_back(std::move((*next)->name));
  }
}

// The canonical path of the entry itself: its folder resolved, then its name.
core::Result<std::string> resolve_entry(const std::string& path) {
  const std::string parent = platform::parent_path(path);
  auto resolved = platform::canonical_path(parent.empty() ? std::string(".") : parent);
  if (!resolved) return os_failure(resolved.error());
  return platform::join_path(*resolved, platform::file_name(path));
}

// The target's folder must exist and must not be the source or lie below it.
core::Result<void> refuse_target_inside(const std::string& path, const std::string& target) {
  auto source = resolve_entry(path);
  if (!source) return std::move(source).error();
  const std::string parent = platform::parent_path(target);
  if (parent.empty()) return core::fail("destination has no parent");
  auto resolved = platform::canonical_path(parent);
  if (!resolved) return os_failure(resolved.error());
  if (is_same_or_inside(*resolved, *source)) return core::fail("destination is inside source");
  return {};
}

// One regular file of the mode `source_mode` into a new file (never over an
// existing one, never open to more people than its source), written through
// to the disk; a copy that fails is removed again.
core::Result<void> copy_file(const core::CancelFlag& cancel, const Place& from, std::uint32_t source_mode,
                             const Place& to) {
  auto opened = from.folder->open_file(from.name);
  if (!opened) return os_failure(opened.error());
  if (!*opened) return core::fail("unsupported file type: " + from.path);
  auto created = to.folder->create_file(to.name, new_target_mode(platform::new_file_mode(), source_mode));
  if (!created) return os_failure(created.error());
  std::vector<unsigned char> piece(kWorkspaceCopyPiece);
  auto copy = [&]() -> core::Result<void> {
    for (std::uint64_t offset = 0;;) {
      if (core::is_cancelled(cancel)) return cancelled_failure();
      auto got = (*opened)->read_some(offset, piece.data(), piece.size());
      if (!got) return os_failure(got.error());
      if (*got == 0) break;
      if (auto put = created->write_all(piece.data(), *got); !put) return os_failure(put.error());
      offset += *got;
    }
    if (auto synced = created->sync(); !synced) return os_failure(synced.error());
    return {};
  };
  auto outcome = copy();
  if (!outcome) (void)to.folder->remove_file(to.name);
  return outcome;
}

}  // namespace

core::Result<void> local_delete(const core::CancelFlag& cancel, const std::string& path) {
  auto top = place_of(path);
  if (!top) return std::move(top).error();
  struct Item {
    Place place;
    bool listed;
  };
  std::vector<Item> stack{{std::move(*top), false}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (core::is_cancelled(cancel)) return cancelled_failure();
    const Place& p = item.place;
    auto info = p.folder->child_info(p.name);
    if (!info) return os_failure(info.error());
    if (info->kind != EntryKind::Dir) {
      // A link is removed itself, never followed.
      if (auto removed = p.folder->remove_file(p.name); !removed) return os_failure(removed.error());
    } else if (item.listed) {
      if (auto removed = p.folder->remove_dir(p.name); !removed) return os_failure(removed.error());
    } else {
      auto folder = open_folder(p);
      if (!folder) return std::move(folder).error();
      auto names = list_names(**folder);
      if (!names) return std::move(names).error();
      stack.push_back({p, true});
      for (auto it = names->rbegin(); it != names->rend(); ++it)
        stack.push_back({Place{*folder, *it, platform::join_path(p.path, *it)}, false});
    }
  }
  return {};
}

core::Result<void> local_copy(const core::CancelFlag& cancel, const std::string& path, const std::string& target) {
  if (auto allowed = refuse_target_inside(path, target); !allowed) return allowed;
  auto from = place_of(path);
  if (!from) return std::move(from).error();
  auto to = place_of(target);
  if (!to) return std::move(to).error();
  struct Item {
    Place source;
    Place target;
  };
  std::vector<Item> stack{{std::move(*from), std::move(*to)}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (core::is_cancelled(cancel)) return cancelled_failure();
    const Place& s = item.source;
    const Place& t = item.target;
    auto info = s.folder->child_info(s.name);
    if (!info) return os_failure(info.error());
    if (info->kind == EntryKind::Symlink) return core::fail("symbolic links are not followed: " + s.path);
    if (info->kind == EntryKind::Dir) {
      if (auto made = t.folder->make_dir(t.name); !made) return os_failure(made.error());
      auto source_folder = open_folder(s);
      if (!source_folder) return std::move(source_folder).error();
      auto target_folder = open_folder(t);
      if (!target_folder) return std::move(target_folder).error();
      auto names = list_names(**source_folder);
      if (!names) return std::move(names).error();
      for (auto it = names->rbegin(); it != names->rend(); ++it)
        stack.push_back({Place{*source_folder, *it, platform::join_path(s.path, *it)},
                         Place{*target_folder, *it, platform::join_path(t.path, *it)}});
    } else if (info->regular) {
      if (auto copied = copy_file(cancel, s, info->permissions, t); !copied) return copied;
    } else {
      // A FIFO would block the copy, a device would stream for ever.
      return core::fail("unsupported file type: " + s.path);
    }
  }
  return {};
}

core::Result<void> local_move(const std::string& path, const std::string& target) {
  if (platform::entry_info(target)) return core::fail("destination already exists");
  if (auto allowed = refuse_target_inside(path, target); !allowed) return allowed;
  auto from = place_of(path);
  if (!from) return std::move(from).error();
  auto to = place_of(target);
  if (!to) return std::move(to).error();
  // Refused by the system itself when something took the target's name meanwhile.
  if (auto moved = from->folder->move_child_no_replace(from->name, *to->folder, to->name); !moved)
    return os_failure(moved.error());
  return {};
}

}  // namespace pallex::sftp::workspace
