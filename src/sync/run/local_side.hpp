#pragma once
// The local side of a rule's run: the root checked (a real folder, not a
// link), then the tree brought up to date, either by rescanning only what
// the rule's watcher saw change since the last run, or by a full scan (which
// first makes a new watcher). Incremental: each dirty path is walked from
// its top part down; the first part that is not a folder the kept tree
// already lists as one is scanned again with everything below it, once per
// run. A path the watcher saw with a name sync cannot carry is dropped from
// the tree and listed as skipped ("unsupported file name; never synced").
//
// Failures: the root's ("sync root must be a real directory",
// "sftp.sync_path_missing" ...), a pattern's, a scan's, "sftp.sync_cancelled",
// "invalid filesystem notification path", "directory comparison exceeds
// 200,000 entries; narrow the roots or exclusions". A failed full scan leaves
// no watcher and an empty tree.

#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sync/run/local_rule_state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kInvalidNotificationPathMessage = "invalid filesystem notification path";

struct LocalSideRequest {
  std::string root;  // the rule's local root, as saved
  std::vector<std::string> excludes;
  std::string op_id;
  core::CancelFlag cancel;
};

// Whether the local side may have changed (false: the watcher saw nothing).
core::Task<core::Result<bool>> refresh_local_side(LocalRuleState& state, LocalSideRequest request);

}  // namespace pallex::sync
