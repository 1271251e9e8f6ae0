#pragma once
// A scan a rule keeps between its runs (the remote tree while its watch agent
// runs, the local tree while its watcher does), and the edits that keep it
// current when only some paths are scanned again: a rescanned path replaces
// the path itself and everything below it.

#include "core/path_result.hpp"
#include "sync/scan/inventory.hpp"
#include "sync/scan/tree_scan.hpp"

#include <map>
#include <string>
#include <string_view>

namespace pallex::sync {

// The entries a scan left out, by relative path.
using SkippedEntries = std::map<std::string, core::PathResult>;

struct KeptScan {
  Inventory entries;
  SkippedEntries skipped;
};

// Remove the key equal to `path` and every key that begins with `path` and '/'.
void remove_identity_subtree(Inventory& inventory, std::string_view path);
void remove_entry_subtree(SkippedEntries& skipped, std::string_view path);

// Inserts every entry of `source`, replacing the keys already there.
void merge_inventory_entries(Inventory& inventory, Inventory source);
// The same for the skipped results of a scan, keyed by their paths.
void merge_skipped_entries(SkippedEntries& skipped, std::vector<core::PathResult> source);

// A kept scan as a fresh one: a copy of its entries, and its skipped results in path order.
TreeScan list_inventory_entries(const KeptScan& kept);
// A fresh scan as a kept one.
KeptScan keep_scan(TreeScan scan);

}  // namespace pallex::sync
