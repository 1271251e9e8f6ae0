#pragma once
// After both sides of a root were scanned: whatever either side excluded, or
// could not read, goes from both inventories, with everything below it, so a
// path excluded on one side only (a folder-only pattern facing a file of that
// name), or a folder one side may not list, is neither copied, created nor
// deleted.

#include "core/path_result.hpp"
#include "sync/scan/inventory.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

// The message of a skipped entry that the patterns excluded.
inline constexpr std::string_view kExcludedByRuleMessage = "excluded by rule";
// The message of a skipped entry that its side may not read or list.
inline constexpr std::string_view kUnreadableEntryMessage = "permission denied; left out on both sides";

// Removes every entry whose path, or one of whose ancestors, is in `excluded`.
void prune_excluded_entries(Inventory& inventory, const std::set<std::string, std::less<>>& excluded);

// The paths of the skipped results "excluded by rule" and of the unreadable
// ones (links and unsupported entries do not count), pruned from both inventories.
void collect_excluded_paths(Inventory& local, Inventory& remote, const std::vector<core::PathResult>& skipped);

}  // namespace pallex::sync
