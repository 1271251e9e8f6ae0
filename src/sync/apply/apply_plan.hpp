#pragma once
// Applying a registered plan: the changes the user selected carried over to
// the target side, folders created, files copied as sync-owned transfers of
// the transfer queue, and for a mirror plan target-only paths deleted.
//
// Admission, in order (the first failure is the apply's result):
//   1. the opId registered ("operation already running");
//   2. the plan taken from the registry, once ("comparison expired; compare again");
//   3. registered no more than kComparisonLifetime ago (same message);
//   4. the distinct selected paths are exactly actionable changes (new, mkdir,
//      changed, delete) ("sync selection does not match the comparison"): a
//      path of another kind (a "blocked" type conflict, say) is never
//      selected and is left alone;
//   5. a selected delete needs allowDeletes ("mirror deletions require explicit confirmation");
//      a selection refused by 4 or 5 puts the plan back as it was;
//   6. the owner still active ("sftp.sync_cancelled");
//   7. a mirror plan's roots are no filesystem roots ("mirror sync cannot target a filesystem root");
//   8. a compare's plan: an exclusive claim on both roots;
//   9. an SFTP session;
//  10. a compare's plan: both trees scanned again and held against the
//      plan's ("directories changed since comparison; compare again").
// Then each selected change in apply order: its cancel ("cancelled"), the
// owner, the guard of both sides (root, ancestors, path as planned), and its
// action. A change that finished is "completed" even when a cancel comes
// right after it; a change not started after a cancel is "cancelled"; a
// failed change blocks every later delete. Created folders get their
// source's times last, newest first. The results: one per selected change in
// the order handled, then the failures of that last pass.

#include "core/path_result.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kPlanExpiredMessage = "comparison expired; compare again";
inline constexpr std::string_view kSelectionMismatchMessage = "sync selection does not match the comparison";
inline constexpr std::string_view kDeletesUnconfirmedMessage = "mirror deletions require explicit confirmation";
inline constexpr std::string_view kMirrorRootMessage = "mirror sync cannot target a filesystem root";
inline constexpr std::string_view kTreesChangedMessage = "directories changed since comparison; compare again";
inline constexpr std::string_view kOwnerStoppedMessage = "sync rule is paused or removed";
inline constexpr std::string_view kDeleteAfterFailureMessage = "mirror deletion blocked by an earlier sync failure";
inline constexpr std::string_view kCreatedDirMissingMessage = "created directory is missing";
inline constexpr std::string_view kUnrealParentMessage = "select real parent directories before syncing children";

struct ApplyRequest {
  std::string op_id;
  std::string plan_id;
  std::vector<std::string> selected;
  bool allow_deletes = false;
};

core::Task<core::Result<std::vector<core::PathResult>>> apply_sync_plan(ApplyRequest request);

}  // namespace pallex::sync
