/*
 * Collects the paths a recursive file watcher reports into a set that the next run takes. The
 * watcher's callback sorts each path by its place below the root, and a run adds the paths it is
 * about to write itself; a mutex guards the set against both sides. Once dropped, the set stays
 * absent here: later events, own writes and taking it do not bring it back.
 */
#include "sync/watch/local_watcher.hpp"

#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "sync/watch/watch_limits.hpp"

#include <string_view>
#include <variant>

namespace pallex::sync {
namespace {

// Where a notified path stands.
enum class Placement { Outside, Root, Refused, Unsupported, Dirty };

// `path` relative to `root` ("/"-separated, no trailing '/') in `relative`.
// A name that cannot be carried ends the path there.
Placement place(std::string_view root, std::string_view path, std::string& relative) {
  if (path == root) return Placement::Root;
  const std::string_view base = root == "/" ? std::string_view() : root;
  // The '/' test keeps siblings apart: for root "/data", "/database/x" has 'b' at index 5 and is
  // outside. For root "/" the base is empty, so "/a" passes with '/' at index 0 and leaves "a".
  if (path.size() <= base.size() + 1 || path.substr(0, base.size()) != base || path[base.size()] != '/')
    return Placement::Outside;
  std::string_view rest = path.substr(base.size() + 1);
  relative.clear();
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return Placement::Refused;
    if (!relative.empty()) relative += '/';
    if (!core::is_valid_utf8(name) || !sftp::is_valid_entry_name(name)) {
      relative += core::printable_path(name);
      return Placement::Unsupported;
    }
    relative += name;
    if (slash == std::string_view::npos) return Placement::Dirty;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

void on_local_watch_event(const std::filesystem::path& root, LocalWatchShared& shared,
                          const platform::FileWatchNotification& notification) {
  std::lock_guard lock(shared.mutex);
  const auto* event = std::get_if<platform::FileWatchEvent>(&notification);
  if (!event || event->paths.empty()) {
    shared.changes.reset();
    return;
  }
  if (!shared.changes) return;
  auto& changes = *shared.changes;
  std::string relative;
  for (const auto& path : event->paths) {
    switch (place(root.native(), path.native(), relative)) {
      case Placement::Root:
        // The root itself changed: only a full scan can tell how.
        shared.changes.reset();
        return;
      case Placement::Dirty: changes.dirty.insert(relative); break;
      case Placement::Unsupported: changes.unsupported.insert(relative); break;
      case Placement::Outside:
      case Placement::Refused: continue;
    }
    // Checked after the insert, so a path already in the set costs nothing and exactly
    // kLocalDirtyMaxPaths paths still fit.
    if (changes.size() > kLocalDirtyMaxPaths) {
      shared.changes.reset();
      return;
    }
  }
}

core::Result<LocalWatcher> create_local_watcher(const std::filesystem::path& canonical_root) {
  LocalWatcher out;
  out.root = canonical_root;
  out.last_full_scan = std::chrono::steady_clock::now();
  out.shared = std::make_shared<LocalWatchShared>();
  // The set must be present before the watcher starts, as an event that finds it absent is not
  // recorded.
  out.shared->changes.emplace();
  // The callback holds its own copy of the root and a share of the state, so the LocalWatcher can
  // be moved while events arrive.
  auto callback = [root = canonical_root, shared = out.shared](const platform::FileWatchNotification& notification) {
    on_local_watch_event(root, *shared, notification);
  };
  auto watcher = platform::FileWatcher::watch_recursive(canonical_root, std::move(callback));
  if (!watcher) return std::move(watcher).error();
  out.watcher = std::move(*watcher);
  return out;
}

std::optional<LocalWatchChanges> take_local_changes(LocalWatchShared& shared) {
  std::lock_guard lock(shared.mutex);
  if (!shared.changes) return std::nullopt;
  std::optional<LocalWatchChanges> taken = std::move(shared.changes);
  // A moved-from optional still holds a value, so a new empty set is put in place explicitly,
  // under the same lock, and no event falls between the two.
  shared.changes.emplace();
  return taken;
}

void add_local_own_writes(LocalWatchShared& shared, const std::vector<std::string>& paths) {
  std::lock_guard lock(shared.mutex);
  if (!shared.changes) return;
  if (shared.changes->size() + paths.size() > kLocalDirtyMaxPaths) {
    shared.changes.reset();
    return;
  }
  shared.changes->dirty.insert(paths.begin(), paths.end());
}

}  // namespace pallex::sync
