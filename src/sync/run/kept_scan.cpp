#include "sync/run/kept_scan.hpp"

namespace pallex::sync {
namespace {

// Keys sort with '/' (0x2F) after the path itself and before every other
// byte a name may start with that is greater, so the subtree of `path` is the
// key itself followed by the run of keys that begin with `path` + '/'; keys
// such as "a.txt" or "a-b" that sort between "a" and "a/" are not part of it.
template <class Map>
void remove_subtree(Map& map, std::string_view path) {
  map.erase(std::string(path));
  const std::string prefix = std::string(path) + '/';
  auto from = map.lower_bound(prefix);
  auto to = from;
  while (to != map.end() && std::string_view(to->first).starts_with(prefix)) ++to;
  map.erase(from, to);
}

}  // namespace

void remove_identity_subtree(Inventory& inventory, std::string_view path) { remove_subtree(inventory, path); }

void remove_entry_subtree(SkippedEntries& skipped, std::string_view path) { remove_subtree(skipped, path); }

void merge_inventory_entries(Inventory& inventory, Inventory source) {
  for (auto& [path, identity] : source) inventory.insert_or_assign(path, std::move(identity));
}

void merge_skipped_entries(SkippedEntries& skipped, std::vector<core::PathResult> source) {
  for (auto& result : source) {
    std::string path = result.path;
    skipped.insert_or_assign(std::move(path), std::move(result));
  }
}

TreeScan list_inventory_entries(const KeptScan& kept) {
  TreeScan out{kept.entries, {}};
  out.skipped.reserve(kept.skipped.size());
  for (const auto& [path, result] : kept.skipped) out.skipped.push_back(result);
  return out;
}

KeptScan keep_scan(TreeScan scan) {
  KeptScan kept{std::move(scan.inventory), {}};
  merge_skipped_entries(kept.skipped, std::move(scan.skipped));
  return kept;
}

}  // namespace pallex::sync
