// The local walk: one blocking job that examines one entry at a time. A
// folder is opened without following a link in its last part, listed, and
// each of its entries examined relative to that open folder, so what the
// inventory records is what the listing held.
#include "sync/scan/scan_walks.hpp"

#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/scan/scan_recorder.hpp"
#include "sync/scan/sync_entry.hpp"

#include <cerrno>

namespace pallex::sync::detail {
namespace {

struct LocalItem {
  std::string path;
  // The entry's own metadata, when its folder's listing already read it.
  std::optional<platform::EntryInfo> info;
};

struct Listing {
  std::vector<LocalItem> children;
  std::vector<std::string> unsupported_names;
  // Entries whose own metadata may not be read.
  std::vector<std::string> unreadable;
};

core::Result<Listing> list_folder(const std::string& full, const std::string& path) {
  auto folder = platform::Directory::open(full);
  if (!folder) return map_local_sync_path_error(full, folder.error());
  Listing out;
  for (;;) {
    auto next = folder->next();
    if (!next) return map_local_sync_path_error(full, next.error());
    if (!*next) break;
    std::string& name = (*next)->name;
    // Only '\' can make a listed UTF-8 name invalid here; such a file is real, so say so.
    if (!core::is_valid_utf8(name) || !sftp::is_valid_entry_name(name)) {
      out.unsupported_names.push_back(relative_child_path(path, core::printable_path(name)));
      continue;
    }
    auto info = folder->child_info(name);
    if (!info && info.error().code == EACCES) {
      out.unreadable.push_back(relative_child_path(path, name));
      continue;
    }
    if (!info) return map_local_sync_path_error(sync_entry_path(full, name), info.error());
    out.children.push_back(LocalItem{relative_child_path(path, name), *info});
  }
  return out;
}

}  // namespace

core::Result<TreeScan> walk_local_tree(const ScanRequest& request, const ExclusionMatcher& matcher) {
  const std::string root = sync_root_path(request.root);
  ScanRecorder recorder("local", request.progress);
  std::vector<LocalItem> stack{LocalItem{request.start, std::nullopt}};
  bool first = true;
  recorder.started(request.start);
  while (!stack.empty()) {
    if (core::is_cancelled(request.cancel)) return sync_cancelled_error();
    LocalItem item = std::move(stack.back());
    stack.pop_back();
    const bool start_item = std::exchange(first, false);
    const std::string full = sync_entry_path(root, item.path);
    const bool named = !item.path.empty();
    if (!item.info && named && is_excluded_path(matcher, item.path, false) &&
        is_excluded_path(matcher, item.path, true)) {
      recorder.finished(item.path);
      recorder.excluded(std::move(item.path));
      continue;
    }
    if (!item.info) {
      auto info = platform::entry_info(full);
      if (!info) {
        if (start_item && named && info.error().code == ENOENT) continue;  // the subtree is gone: nothing to record
        if (auto left_out = recorder.failed(item.path, map_local_sync_path_error(full, info.error())); !left_out)
          return std::move(left_out).error();
        continue;
      }
      item.info = *info;
    }
    const bool folder = item.info->kind == platform::EntryKind::Dir;
    if (named && is_excluded_path(matcher, item.path, folder)) {
      recorder.finished(item.path);
      recorder.excluded(std::move(item.path));
      continue;
    }
    std::optional<Listing> listing;
    if (folder) {
      auto listed = list_folder(full, item.path);
      if (!listed) {
        if (auto left_out = recorder.failed(item.path, std::move(listed).error()); !left_out)
          return std::move(left_out).error();
        continue;
      }
      listing.emplace(std::move(*listed));
    }
    recorder.finished(item.path);
    if (auto recorded = recorder.entry(std::move(item.path), local_identity(*item.info)); !recorded)
      return std::move(recorded).error();
    if (listing) {
      for (auto& name : listing->unsupported_names) recorder.unsupported_name(std::move(name));
      for (auto& name : listing->unreadable) recorder.unreadable(std::move(name));
      for (auto& child : listing->children) stack.push_back(std::move(child));
    }
  }
  return recorder.done(false);
}

}  // namespace pallex::sync::detail
