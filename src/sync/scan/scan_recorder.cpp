/*
 * Collects the result of one walk while sending progress events at a limited rate. A walk calls
 * started first, then finished followed by entry or excluded for what it has examined, and done
 * last, which moves the result out and leaves the recorder spent. A walk that calls failed does
 * not call finished, since failed does so itself.
 */
#include "sync/scan/scan_recorder.hpp"

#include "sftp/transfers/engines/partial_files.hpp"
#include "sync/limits.hpp"
#include "sync/patterns/excluded_paths.hpp"
#include "sync/scan/scan_errors.hpp"

#include <algorithm>

namespace pallex::sync::detail {

void ScanRecorder::started(std::string_view start) {
  last_event_ = std::chrono::steady_clock::now();
  if (sink_) emit_scan_progress(*sink_, side_, 0, start);
}

void ScanRecorder::finished(std::string_view path) {
  if (!sink_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_event_ < kScanProgressInterval) return;
  last_event_ = now;
  // The count is taken before the current entry is recorded, and excluded paths do not add to it.
  emit_scan_progress(*sink_, side_, scan_.inventory.size(), path);
}

TreeScan ScanRecorder::done(bool sort_skipped) {
  if (sink_) emit_scan_progress(*sink_, side_, scan_.inventory.size(), "");
  // Remote entries finish in the order their replies arrive, so without sorting the list could
  // differ between runs.
  if (sort_skipped)
    std::stable_sort(scan_.skipped.begin(), scan_.skipped.end(),
                     [](const core::PathResult& a, const core::PathResult& b) { return a.path < b.path; });
  return std::move(scan_);
}

void ScanRecorder::skip(std::string path, std::string_view message) {
  scan_.skipped.push_back(core::PathResult{std::move(path), std::nullopt, core::PathOutcome::Skipped, std::string(message)});
}

void ScanRecorder::excluded(std::string path) { skip(std::move(path), kExcludedByRuleMessage); }

void ScanRecorder::unsupported_name(std::string path) { skip(std::move(path), kUnsupportedNameMessage); }

void ScanRecorder::unreadable(std::string path) { skip(std::move(path), kUnreadableEntryMessage); }

core::Result<void> ScanRecorder::failed(const std::string& path, core::AppError error) {
  if (path.empty() || error.code != core::AppErrorCode::SftpSyncPathPermission) return error;
  finished(path);
  unreadable(path);
  return {};
}

core::Result<void> ScanRecorder::entry(std::string path, sftp::Identity identity) {
  const bool special = identity.kind == "symlink" || identity.kind == "other";
  if (path.empty()) {
    if (special) return core::fail(std::string(kRootNotRealDirectoryMessage));
    if (identity.kind != "dir") return core::fail(std::string(kRootNotDirectoryMessage));
    return {};
  }
  // There is no return here: a link is listed as skipped and still goes on to the inventory, so
  // path is copied, not moved.
  if (special) skip(path, kUnsupportedEntryMessage);
  const std::size_t slash = path.rfind('/');
  // Measures the last part of the path in bytes: for a/bc, slash is 1 and 4 - 2 gives 2.
  if (identity.kind == "file" && path.size() - (slash == std::string::npos ? 0 : slash + 1) > sftp::kMaxCopiedNameBytes) {
    unsupported_name(std::move(path));
    return {};
  }
  scan_.inventory.insert_or_assign(std::move(path), std::move(identity));
  // Checked after the insert, so 200000 entries pass and the next new path fails; a repeated path
  // replaces its entry without raising the count.
  if (scan_.inventory.size() > kMaxInventoryEntries) return core::fail(std::string(kTooManyEntriesMessage));
  return {};
}

}  // namespace pallex::sync::detail
