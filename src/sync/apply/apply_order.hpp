#pragma once
// The order in which an apply carries out the changes it was given: every
// change that writes first, parents before children (ascending depth), then
// the deletions, deepest first, so a folder is removed after what it held.
// Changes of equal key keep the plan's order.

#include "sync/compare/change.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex::sync {

// Parts of the path less one: "a" 0, "a/b/c" 2, "" 0.
std::size_t count_path_depth(std::string_view path);

// (is a delete, depth), the depth of a delete bitwise complemented; compared
// lexicographically and unsigned.
std::pair<bool, std::size_t> order_changes_for_apply(const Change& change);

// Sorts stably by order_changes_for_apply.
void sort_changes_for_apply(std::vector<Change>& changes);

}  // namespace pallex::sync
