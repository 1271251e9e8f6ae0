#pragma once
// What every stored rule satisfies, checked in a fixed order that stops at
// the first failure:
//   1 id is 1 to 128 bytes            9 localPath has no ".." part
//   2 name is not blank (Unicode)    10 mode is both, upload or download
//   3 hostId is not empty            11 conflictPolicy is manual, local or remote
//   4 localPath is absolute          12 intervalSeconds is 2 to 3600
//   5 localPath is not the root      13 at most 200 excludes
//   6 remotePath starts with '/'     14 each exclude at most 512 bytes
//   7 remotePath is not only '/'     15 an enabled rule overlaps no other enabled rule
//   8 remotePath has no "." or ".."  16 the excludes compile
// Checks 1 to 14 fail with "invalid sync rule; " and the sentence of
// rule_check_message, which names the field and its limit. Paths are POSIX
// paths on both sides: '/' is the only separator and '\' an ordinary
// character of a name; a path that holds a NUL character is no absolute path
// (checks 4 and 6).

#include "core/result.hpp"
#include "sync/rules/rule.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kInvalidRulePrefix = "invalid sync rule; ";
inline constexpr std::string_view kOverlappingRootsMessage = "enabled sync rules cannot use overlapping roots";

// The number (1 to 14) of the first field check the rule fails, or 0.
int first_failed_rule_check(const Rule& rule);

// What field check `check` (1 to 14) asks, as a sentence that names the
// field and its limit ("intervalSeconds must be between 2 and 3600 seconds").
std::string_view rule_check_message(int check);

// Validates against the stored rules (the caller holds the manager's lock):
// checks 1 to 14, the overlap with every other enabled stored rule of a
// different id (15), then the exclusion matcher's build (16).
core::Result<void> validate_sync_rule(const Rule& rule, const std::vector<const Rule*>& stored);

// The root with '/' as separator: empty and "." parts dropped, the rest joined
// with '/' ("/srv/./site/" -> "srv/site"); case and ".." parts stay.
std::string normalize_rule_root(std::string_view root);

// Equal normal forms, or one the other followed by '/' and more; byte for byte.
bool sync_roots_overlap(std::string_view a, std::string_view b);

// Whether two enabled rules of different ids may not both be stored.
bool rules_overlap(const Rule& a, const Rule& b);

}  // namespace pallex::sync
