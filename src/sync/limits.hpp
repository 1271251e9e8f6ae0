#pragma once
// Sizes, counts and texts fixed by folder compare and sync, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pallex::sync {

// ---- sync rules ----
// A rule id is 1 to this many bytes of UTF-8.
inline constexpr std::size_t kRuleIdMaxBytes = 128;
// The interval of a rule, in seconds.
inline constexpr std::uint64_t kRuleIntervalMinSeconds = 2;
inline constexpr std::uint64_t kRuleIntervalMaxSeconds = 3600;
// sync_rule_save keeps at most this many rules (loading the journal does not count).
inline constexpr std::size_t kMaxSyncRules = 100;
// The rule scheduler's pause between two passes (from the end of one to the start of the next).
inline constexpr std::chrono::seconds kRuleSchedulerPeriod{1};

// ---- exclusion patterns ----
// A rule or a compare takes at most this many patterns of at most this many bytes each.
inline constexpr std::size_t kMaxExclusionPatterns = 200;
inline constexpr std::size_t kMaxExclusionPatternBytes = 512;
// (A path with a part that ends in the transfer engine's partial-file suffix,
// sftp::kPartialFileSuffix, is always excluded.)

// ---- tree scans ----
// (An inventory holds at most kMaxInventoryEntries, sync/scan/inventory.hpp.)
// A remote scan has at most this many entries in progress (each an lstat and,
// for a folder, its listing), and all remote scans of the process together at
// most kMaxRemoteScanItemsPerProcess. A local scan examines one entry at a time.
inline constexpr std::size_t kMaxRemoteScanItemsPerScan = 8;
inline constexpr std::size_t kMaxRemoteScanItemsPerProcess = 32;
// A folder's listing sends this many READDIR requests at a time.
inline constexpr std::size_t kReaddirRequestsInFlight = 2;
// Scan progress goes out at most this often (plus one event at the start and
// one at the end); a cancel is seen within about this long.
inline constexpr std::chrono::milliseconds kScanProgressInterval{100};

// ---- comparisons ----
// A compare's plan can be applied for this long after it was registered...
inline constexpr std::chrono::seconds kComparisonLifetime{1800};
// ...and a compare keeps at most this many plans registered, its own included
// (it evicts the oldest one beyond).
inline constexpr std::size_t kMaxRegisteredComparisons = 8;

// ---- applying a plan ----
// Folder creations and deletions report progress at most this often (file
// changes every time, the last change always).
inline constexpr std::chrono::milliseconds kApplyProgressInterval{100};
// How often the apply looks whether the transfer of a file change has ended
// and hands a cancel on to it (it also wakes when the transfer's worker ends).
inline constexpr std::chrono::milliseconds kSyncTransferPollInterval{50};
// A run of file changes between two folder creations or deletions has
// `files_in_flight` files in flight, each a transfer of its own. The queue's
// per-host limit still decides how many slots they take (4 by default);
// small files share them, up to kFilesPerSharedLane on each (as many as this
// with the default limit); the others wait registered. The files of such a
// run are registered ahead of their turn `registration_batch` at a time, so
// one journal write carries the records of a whole batch. Tests that only
// need more files than are in flight lower both before they start an apply
// (under ThreadSanitizer a thousand files in flight take gigabytes).
struct ApplyWindow {
  std::size_t files_in_flight = 512;
  std::size_t registration_batch = 1024;
};
inline ApplyWindow& apply_window() {
  static ApplyWindow window;
  return window;
}

// ---- rule runs ----
// Two copies that both changed to one size and one second are read and
// compared byte for byte before a run takes them as equal; a run reads at
// most this many bytes of each side for it (the copies beyond stay conflicts
// for a later run to read).
inline constexpr std::uint64_t kEqualContentBytesPerRun = 256ull * 1024 * 1024;

// ---- owners ----
// Everything a rule's run does carries this prefix followed by the rule id:
// its operation id and the taskId of its transfers.
inline constexpr std::string_view kRuleOwnerPrefix = "sync-rule:";

// ---- files ----
inline constexpr std::string_view kRuleJournalFileName = "sync-rules.json";
// The only version of sync-rules.json.
inline constexpr std::uint32_t kRuleJournalVersion = 1;

}  // namespace pallex::sync
