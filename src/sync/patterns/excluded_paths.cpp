/*
 * Gathers the paths that were skipped as excluded or unreadable into one set, then erases each of
 * them and its descendants from both inventories.
 */
#include "sync/patterns/excluded_paths.hpp"

namespace pallex::sync {
namespace {

// Tests the path, then each parent: "a/b/c", "a/b", "a". Cutting at slashes keeps whole names
// apart, so excluding "a/b" leaves "a/bc" alone.
bool is_or_below_excluded(std::string_view path, const std::set<std::string, std::less<>>& excluded) {
  while (true) {
    if (excluded.count(path)) return true;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

}  // namespace

void prune_excluded_entries(Inventory& inventory, const std::set<std::string, std::less<>>& excluded) {
  std::erase_if(inventory, [&](const auto& entry) { return is_or_below_excluded(entry.first, excluded); });
}

void collect_excluded_paths(Inventory& local, Inventory& remote, const std::vector<core::PathResult>& skipped) {
  std::set<std::string, std::less<>> excluded;
  for (const auto& result : skipped)
    if (result.message && (*result.message == kExcludedByRuleMessage || *result.message == kUnreadableEntryMessage))
      excluded.insert(result.path);
  if (excluded.empty()) return;
  prune_excluded_entries(local, excluded);
  prune_excluded_entries(remote, excluded);
}

}  // namespace pallex::sync
