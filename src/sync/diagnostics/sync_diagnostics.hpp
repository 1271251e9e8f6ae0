#pragma once
// The sync diagnostics log, sftp-sync.jsonl in the log folder: what remote
// watching decided and why, one compact JSON object a line, {"details",
// "event", "operation", "timeMs"}, keys in byte order at every level. Best
// effort: an append never fails its caller and costs one open, one write and
// one close. Before a line is added to a file of kDiagnosticsRotateBytes or
// more, the file becomes sftp-sync.jsonl.1 (replacing the one before), so the
// two files together stay near twice that size.

#include "core/json_record.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace pallex::sync {

inline constexpr std::string_view kDiagnosticsFileName = "sftp-sync.jsonl";
inline constexpr std::string_view kDiagnosticsRotatedSuffix = ".1";
inline constexpr std::uintmax_t kDiagnosticsRotateBytes = 524288;
// The one line standard error gets when a line is lost (followed by the reason).
inline constexpr std::string_view kDiagnosticsUnavailable = "[sftp-sync] diagnostic log unavailable: ";

// One log file. Appends are serialised by its own lock, held across rotating
// and writing and taken with no other lock held, so lines never interleave.
class SyncDiagnosticsLog {
 public:
  explicit SyncDiagnosticsLog(std::filesystem::path path);
  SyncDiagnosticsLog(const SyncDiagnosticsLog&) = delete;
  SyncDiagnosticsLog& operator=(const SyncDiagnosticsLog&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Creates the folder when missing, rotates, appends the line. A failure
  // drops the line and prints kDiagnosticsUnavailable and the reason on
  // standard error; the next append tries afresh.
  void append(std::string_view operation, std::string_view event, core::RecordJson details);

 private:
  std::mutex mutex_;
  const std::filesystem::path path_;
};

// The line for one event, without its newline: `details` (an object; null
// counts as {}), the event name, the operation and `time_ms`.
std::string format_sync_diagnostic(std::string_view operation, std::string_view event, core::RecordJson details,
                                   std::uint64_t time_ms);

// Fixes the process's log at `path`, once: a later call is ignored.
void set_sync_diagnostics_path(std::filesystem::path path);
// The log folder of the application and kDiagnosticsFileName in it; when the
// folder cannot be resolved, no log is set and every append is dropped silently.
void open_sync_diagnostics_log();

// Appends to the process's log; without one, drops the line without a word.
void append_sync_diagnostic(std::string_view operation, std::string_view event, core::RecordJson details);

}  // namespace pallex::sync
