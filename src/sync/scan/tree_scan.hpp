#pragma once
// The scan of one side of a sync pair: every file, folder, link and other
// entry below a root, as an inventory by relative path, and the paths it left
// out. Links and other entries are recorded but never followed; excluded
// paths are not walked. Both are listed as skipped:
//   {path, null, "skipped", "excluded by rule"}
//   {path, null, "skipped", "unsupported type or symbolic link; never followed"}
//   {path, null, "skipped", "unsupported file name; never synced"}
//   {path, null, "skipped", "permission denied; left out on both sides"}
// An unsupported name is one with '\', one that is not UTF-8 (its path shows
// those bytes as "\xHH"), or the name of a file too long for the queue to
// copy; an entry below the root whose metadata or listing its side may not
// read is left out with everything below it. The local list keeps the order
// the walk met the paths; the remote one is sorted by path.
//
// Local: one entry examined at a time on the blocking pool; a folder is
// listed and its entries examined relative to the open folder. Remote: at
// most kMaxRemoteScanItemsPerScan entries in progress, and at most
// kMaxRemoteScanItemsPerProcess across all scans; regular files come from
// their folder's listing without a request of their own, and a folder's LSTAT
// and OPENDIR go out together. Progress at most every kScanProgressInterval,
// plus once at the start ({scanned 0, path = start}) and once at the end
// (path ""). A set cancel flag ends the scan within about that interval.
//
// Failures end the whole scan: "sftp.sync_cancelled"; "sftp.sync_path_missing"
// and "sftp.sync_path_permission" with the full path; "<full path>: <error>";
// "sync root must be a real directory" (a link or other entry);
// "sync root must be a directory" (a file); "directory comparison exceeds
// 200,000 entries; narrow the roots or exclusions"; an invalid pattern
// ("sftp.sync_invalid_exclusion").

#include "core/operations.hpp"
#include "core/path_result.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sync/patterns/exclusion_matcher.hpp"
#include "sync/scan/inventory.hpp"
#include "sync/scan/scan_progress.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kUnsupportedEntryMessage = "unsupported type or symbolic link; never followed";
inline constexpr std::string_view kUnsupportedNameMessage = "unsupported file name; never synced";

struct TreeScan {
  Inventory inventory;
  std::vector<core::PathResult> skipped;
};

struct ScanRequest {
  core::CancelFlag cancel;
  std::string root;
  // Where the walk starts below the root ("" for the whole tree). A start
  // path that does not exist gives an empty scan.
  std::string start;
  // The remote side's client; none for the local side.
  sftp::SftpClient* client = nullptr;
  std::optional<ProgressSink> progress;
};

// What the local walk would refuse of `root` itself (missing, unreadable, a
// link, other entry or file), found by one look at the root, before a wait.
core::Result<void> check_local_scan_root(const std::string& root);

// The walk, with a matcher built by the caller, which must outlive the task.
core::Task<core::Result<TreeScan>> scan_sync_trees(ScanRequest request, const ExclusionMatcher& matcher);

// The whole tree with the matcher of `patterns` (built first: an invalid
// pattern fails before anything is read).
core::Task<core::Result<TreeScan>> scan_with_exclusions(core::CancelFlag cancel, std::string root,
                                                        std::vector<std::string> patterns, sftp::SftpClient* client,
                                                        std::optional<ProgressSink> progress);

}  // namespace pallex::sync
