/*
 * Brings a rule's kept local tree up to date and tells whether it was scanned. LocalRefresh::run
 * checks the root and then takes one of three ways: nothing changed, a rescan of the changed
 * paths, or a full scan. The state is changed in place, and the watcher in it also marks that the
 * kept tree may be patched. A scan that fails drops the watcher, which makes the next run a full
 * scan.
 */
#include "sync/run/local_side.hpp"

#include "core/utf8.hpp"
#include "platform/local_fs.hpp"
#include "sftp/file_entry.hpp"
#include "sync/patterns/exclusion_matcher.hpp"
#include "sync/run/rule_scanning.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/scan/scan_progress.hpp"
#include "sync/scan/sync_entry.hpp"
#include "sync/scan/tree_scan.hpp"
#include "sync/watch/watch_limits.hpp"

#include <set>

namespace pallex::sync {
namespace {

using Clock = std::chrono::steady_clock;

// The root's own metadata, links not followed; then its canonical form.
core::Task<core::Result<std::string>> check_local_root(std::string root) {
  auto job = core::join_blocking_result([root]() -> core::Result<std::string> {
    const std::string path = sync_root_path(root);
    // The entry is looked at before canonical_path, which would resolve a link and hide that the
    // root is one.
    auto info = platform::entry_info(path);
    if (!info) return map_local_sync_path_error(path, info.error());
    if (info->kind != platform::EntryKind::Dir) return core::fail(std::string(kRootNotRealDirectoryMessage));
    auto canonical = platform::canonical_path(path);
    if (!canonical) return map_local_sync_path_error(path, canonical.error());
    return std::move(*canonical);
  });
  co_return co_await std::move(job);
}

// A prefix of a dirty path as it is now: a folder (true), anything else or nothing (false).
core::Task<core::Result<bool>> is_local_folder(std::string path) {
  auto job = core::join_blocking_result([path]() -> core::Result<bool> {
    auto info = platform::entry_info(path);
    if (info) return info->kind == platform::EntryKind::Dir;
    // Both errors are normal after a change: the entry is gone, or a folder above it became
    // something else, as when "a" in "a/b" is now a file.
    if (info.error().code == ENOENT || info.error().code == ENOTDIR) return false;
    return map_local_sync_path_error(path, info.error());
  });
  co_return co_await std::move(job);
}

// Every '/'-separated part a name sync can carry.
bool valid_relative_path(std::string_view path) {
  // Each round checks the name before the first slash and cuts both off; the last name has no
  // slash after it.
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!core::is_valid_utf8(name) || !sftp::is_valid_entry_name(name)) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

class LocalRefresh {
 public:
  LocalRefresh(LocalRuleState& state, LocalSideRequest request) : state_(state), request_(std::move(request)) {}

  core::Task<core::Result<bool>> run() {
    auto checking = check_local_root(request_.root);
    auto canonical = co_await std::move(checking);
    if (!canonical) co_return std::move(canonical).error();

    // Changes are taken only from a watcher on this same root whose last full scan is recent
    // enough. In all other cases they stay unset and the whole tree is scanned, which limits how
    // long a missed notification can matter.
    std::optional<LocalWatchChanges> changes;
    if (state_.watcher && state_.watcher->root == std::filesystem::path(*canonical) &&
        Clock::now() - state_.watcher->last_full_scan < watch_timing().local_reconciliation)
      changes = take_local_changes(*state_.watcher->shared);
    // A watcher that saw nothing leaves the kept tree valid, and the rule is not even marked as
    // scanning.
    if (changes && changes->size() == 0) co_return false;

    auto matcher = build_exclusion_matcher(request_.excludes);
    if (!matcher) co_return std::move(matcher).error();
    mark_rule_scanning(request_.op_id);
    if (changes) {
      auto rescanning = rescan(std::move(*changes), *matcher);
      auto rescanned = co_await std::move(rescanning);
      if (!rescanned) {
        // The kept tree may be half brought up to date: the next run scans it whole.
        state_.watcher.reset();
        co_return std::move(rescanned).error();
      }
      co_return true;
    }
    auto scanning = full_scan(*canonical, *matcher);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::move(scanned).error();
    co_return true;
  }

 private:
  core::Task<core::Result<void>> full_scan(const std::string& canonical, const ExclusionMatcher& matcher) {
    // The watcher starts before the walk, so a change made during the walk is recorded for the
    // next run; started afterwards, it would miss that change. Without a watcher the scan still
    // goes on, and the next run is a full one again.
    state_.watcher.reset();
    if (auto watcher = create_local_watcher(canonical)) state_.watcher.emplace(std::move(*watcher));
    auto walking = scan_sync_trees(
        ScanRequest{request_.cancel, request_.root, "", nullptr, ProgressSink{request_.op_id}}, matcher);
    auto walked = co_await std::move(walking);
    if (!walked) {
      // Neither the watcher nor the old tree may outlive a failed walk, or the next run would
      // patch a tree that was never completed.
      state_.watcher.reset();
      state_.scan = {};
      co_return std::move(walked).error();
    }
    state_.scan = keep_scan(std::move(*walked));
    co_return core::Result<void>{};
  }

  core::Task<core::Result<void>> rescan(LocalWatchChanges changes, const ExclusionMatcher& matcher) {
    KeptScan& kept = state_.scan;
    // What the tree held at or below such a name is replaced by a single skipped result.
    for (const auto& path : changes.unsupported) {
      remove_identity_subtree(kept.entries, path);
      remove_entry_subtree(kept.skipped, path);
      kept.skipped.insert_or_assign(
          path, core::PathResult{path, std::nullopt, core::PathOutcome::Skipped, std::string(kUnsupportedNameMessage)});
    }
    const std::string first = changes.dirty.empty() ? std::string() : *changes.dirty.begin();
    emit_scan_progress(ProgressSink{request_.op_id}, "local", 0, first);
    const std::string root = sync_root_path(request_.root);
    // Prefixes scanned in this pass; a dirty path at or below one of them is already covered.
    std::set<std::string> handled;
    for (const auto& path : changes.dirty) {
      if (core::is_cancelled(request_.cancel)) co_return sync_cancelled_error();
      if (!valid_relative_path(path)) co_return core::fail(std::string(kInvalidNotificationPathMessage));
      // The path is walked from the top down: "a/b/c" looks at "a", "a/b" and "a/b/c", and stops
      // at the first that is not a folder both on disk and in the kept tree. If "a/b" is new,
      // scanning it brings in "c" as well, and a later "a/b/d" ends at `handled`.
      for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        // On the whole path `end` is npos, and adding 1 would wrap to 0 and start over, so both
        // ways below must leave the loop in that round.
        const bool whole = end == std::string::npos;
        const std::string prefix = path.substr(0, end);
        if (handled.count(prefix)) break;
        auto looking = is_local_folder(sync_entry_path(root, prefix));
        auto folder = co_await std::move(looking);
        if (!folder) co_return std::move(folder).error();
        const auto known = kept.entries.find(prefix);
        // A folder that was already known as one needs no scan of its own, only a look further
        // down the path.
        if (*folder && known != kept.entries.end() && known->second.kind == "dir") {
          if (whole) break;
          continue;
        }
        auto scanning = scan_sync_trees(ScanRequest{request_.cancel, request_.root, prefix, nullptr, std::nullopt},
                                        matcher);
        auto scan = co_await std::move(scanning);
        if (!scan) co_return std::move(scan).error();
        // Merging only adds and replaces, so without this removal deleted entries would stay. It
        // waits until the scan has succeeded, so a failed one leaves this prefix as it was.
        remove_identity_subtree(kept.entries, prefix);
        remove_entry_subtree(kept.skipped, prefix);
        merge_inventory_entries(kept.entries, std::move(scan->inventory));
        merge_skipped_entries(kept.skipped, std::move(scan->skipped));
        handled.insert(prefix);
        break;
      }
    }
    // Each scan sees only its own part, so the limit is checked again on the sum.
    if (kept.entries.size() > kMaxInventoryEntries) co_return core::fail(std::string(kTooManyEntriesMessage));
    co_return core::Result<void>{};
  }

  LocalRuleState& state_;
  const LocalSideRequest request_;
};

}  // namespace

// `refresh` stays in this coroutine's frame while run() uses its members; the caller must keep
// `state` alive until the task ends.
core::Task<core::Result<bool>> refresh_local_side(LocalRuleState& state, LocalSideRequest request) {
  LocalRefresh refresh(state, std::move(request));
  auto running = refresh.run();
  co_return co_await std::move(running);
}

}  // namespace pallex::sync
