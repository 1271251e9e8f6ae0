#pragma once
// Sizes, counts and texts fixed by folder compare and sync, in one place.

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

// ---- exclusion patterns ----
// A rule or a compare takes at most this many patterns of at most this many bytes each.
inline constexpr std::size_t kMaxExclusionPatterns = 200;
inline constexpr std::size_t kMaxExclusionPatternBytes = 512;
// (A path with a part that ends in the transfer engine's partial-file suffix,
// sftp::kPartialFileSuffix, is always excluded.)

// ---- owners ----
// Everything a rule's run does carries this prefix followed by the rule id:
// its operation id and the taskId of its transfers.
inline constexpr std::string_view kRuleOwnerPrefix = "sync-rule:";

// ---- files ----
inline constexpr std::string_view kRuleJournalFileName = "sync-rules.json";
// The only version of sync-rules.json.
inline constexpr std::uint32_t kRuleJournalVersion = 1;

}  // namespace pallex::sync
