/*
 * Gives each change a sort key, so a single ascending stable sort serves both writes and deletes.
 */
#include "sync/apply/apply_order.hpp"

#include <algorithm>

namespace pallex::sync {

std::size_t count_path_depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

std::pair<bool, std::size_t> order_changes_for_apply(const Change& change) {
  const bool is_delete = change.action == ChangeAction::Delete;
  const std::size_t depth = count_path_depth(change.path);
  // Complementing reverses unsigned order: deleting "a/b/c" gives ~2, which is below ~0 for "a",
  // so it sorts first.
  return {is_delete, is_delete ? ~depth : depth};
}

void sort_changes_for_apply(std::vector<Change>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return order_changes_for_apply(a) < order_changes_for_apply(b);
  });
}

}  // namespace pallex::sync
