#pragma once
// The two walks behind scan_sync_trees.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sync/patterns/exclusion_matcher.hpp"
#include "sync/scan/tree_scan.hpp"

namespace pallex::sync::detail {

// Runs on the calling (blocking) thread.
core::Result<TreeScan> walk_local_tree(const ScanRequest& request, const ExclusionMatcher& matcher);

// Runs its entries as tasks of its own strand.
core::Task<core::Result<TreeScan>> walk_remote_tree(const ScanRequest& request, const ExclusionMatcher& matcher);

}  // namespace pallex::sync::detail
