#pragma once
// Local change watching for a sync rule: one recursive file watcher on the
// rule's canonical local root records which relative paths changed between
// two runs, so that the next run rescans only those. Every problem degrades to
// a full scan: the dirty set is dropped (made absent) on a watcher error, a
// change of the root itself, or more than kLocalDirtyMaxPaths paths.
//
// A path whose name the rest of sync cannot carry (one that
// is_valid_entry_name rejects, such as a name with '\', or one that is not
// UTF-8) is not dirty: it is kept apart as unsupported, for the run to report
// as skipped. Paths with an empty, "." or ".." name, or outside the root, are
// refused outright.

#include "platform/file_watcher.hpp"

#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pallex::sync {

// What changed since the set was last taken. Paths are relative to the root,
// '/'-separated, in byte order.
struct LocalWatchChanges {
  // Every name valid: these paths, and whatever lies below them, may have changed.
  std::set<std::string> dirty;
  // Paths up to and including their first unsupported name (bytes that are
  // not UTF-8 shown as "\xHH").
  std::set<std::string> unsupported;

  std::size_t size() const { return dirty.size() + unsupported.size(); }
};

// Shared by a watcher's callback (on the watcher's thread) and the rule's run.
struct LocalWatchShared {
  std::mutex mutex;
  // Absent: anything may have changed; the next run scans the whole tree.
  std::optional<LocalWatchChanges> changes;
};

// Records one notification of the watcher bound to `root` (canonical).
void on_local_watch_event(const std::filesystem::path& root, LocalWatchShared& shared,
                          const platform::FileWatchNotification& notification);

struct LocalWatcher {
  // Dropping it stops the notifications.
  std::unique_ptr<platform::FileWatcher> watcher;
  // The canonical root it watches.
  std::filesystem::path root;
  // When it was made: just before the full scan that filled the inventory.
  std::chrono::steady_clock::time_point last_full_scan;
  std::shared_ptr<LocalWatchShared> shared;
};

// A watcher on `canonical_root` with a present, empty set. Fails when the
// root cannot be watched; the rule then scans fully until a watcher can be made.
core::Result<LocalWatcher> create_local_watcher(const std::filesystem::path& canonical_root);

// The changes so far, leaving a present, empty set behind; nothing when the
// set is absent.
std::optional<LocalWatchChanges> take_local_changes(LocalWatchShared& shared);

// The paths a run is about to write locally, so that the next run rescans
// them; when the set would reach kLocalDirtyMaxPaths + 1 it is dropped instead.
void add_local_own_writes(LocalWatchShared& shared, const std::vector<std::string>& paths);

}  // namespace pallex::sync
