#pragma once
// What both walks of a tree scan share: the inventory and the skipped list
// they build, one finished entry at a time, with the checks of the root and
// of the size limit, and the paced progress events.

#include "core/result.hpp"
#include "sftp/identity.hpp"
#include "sync/scan/scan_progress.hpp"
#include "sync/scan/tree_scan.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::sync::detail {

class ScanRecorder {
 public:
  ScanRecorder(std::string_view side, std::optional<ProgressSink> sink) : side_(side), sink_(std::move(sink)) {}

  // The first event, {scanned 0, path = start}.
  void started(std::string_view start);
  // After an entry finished, before it is recorded: an event when the last
  // one is at least kScanProgressInterval old.
  void finished(std::string_view path);
  // The last event, {scanned, ""}; the remote side's skipped list is sorted.
  TreeScan done(bool sort_skipped);

  void excluded(std::string path);
  void unsupported_name(std::string path);
  // An entry below the root that its side may not read (its own metadata, or
  // a folder's listing): skipped, and left out of both sides.
  void unreadable(std::string path);
  // An examined entry (the root has the empty path): a link or other entry is
  // recorded and skipped (a root of that kind fails), a root must be a
  // folder, a file whose name is too long to be copied (kMaxCopiedNameBytes)
  // is skipped as an unsupported name, and the inventory may hold at most
  // kMaxInventoryEntries.
  core::Result<void> entry(std::string path, sftp::Identity identity);
  // A failure of an entry below the root that only leaves it out (permission
  // denied) is recorded as unreadable; any other failure, or one of the root, is returned.
  core::Result<void> failed(const std::string& path, core::AppError error);

 private:
  void skip(std::string path, std::string_view message);

  std::string_view side_;
  std::optional<ProgressSink> sink_;
  std::chrono::steady_clock::time_point last_event_{};
  TreeScan scan_;
};

}  // namespace pallex::sync::detail
