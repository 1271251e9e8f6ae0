#pragma once
// What a rule's run decides per path, and how its baseline moves forward.
// Pure logic: the run feeds it the two inventories (already pruned of
// excluded paths), its copy of the rule's baseline, the guards of its
// finished transfers and fresh stats after an apply.
//
// A path's baseline entry says what both sides looked like when they last
// agreed. A side has changed when it no longer looks like its side of the
// entry (a folder's times never count); without an entry, two sides that
// agree need nothing, and every present side counts as changed. One changed
// side wins; two changed sides are settled by the rule's conflict policy,
// even when they now look the same: one size and one second never prove one
// content. Such a conflict is withdrawn only once both copies were read and
// found equal (settle_equal_edits). The mode then limits the winner (an
// upload-only rule never downloads: a remote winner becomes a conflict,
// unless the policy names the local side).

#include "core/path_result.hpp"
#include "sftp/identity.hpp"
#include "sync/compare/change.hpp"
#include "sync/rules/baseline.hpp"
#include "sync/rules/rule.hpp"
#include "sync/scan/inventory.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kRuleSkippedMessage = "symbolic link or unsupported file type; not followed";
inline constexpr std::string_view kRuleConflictMessage =
    "conflict: both sides changed, target-only edit, type mismatch or deletion not authorized; neither copy "
    "overwritten";

enum class RuleMode { Both, Upload, Download };
enum class Winner { Local, Remote, Manual };

// A rule's mode and conflict policy as it holds them ("both", "upload",
// "download"; "manual", "local", "remote"). Saved and loaded rules hold only
// these; any other text reads as the careful choice: no mode (every change a
// conflict) and the policy "manual".
std::optional<RuleMode> rule_mode_from_text(std::string_view text);
Winner conflict_policy_from_text(std::string_view text);

// Both absent; or both folders; or both present and identity_equals.
bool same_as_baseline(const std::optional<sftp::Identity>& present, const std::optional<sftp::Identity>& recorded);

// The two sides agree: both absent, both folders, or two files of the same
// size whose whole-second times are both known and equal.
bool identity_unchanged(const std::optional<sftp::Identity>& local, const std::optional<sftp::Identity>& remote);

// {path, action, size and folder flag of the local entry when there is one, else of the remote one}.
Change make_rule_change(std::string path, const sftp::Identity* local, const sftp::Identity* remote,
                        ChangeAction action);

// The winner after the mode: an upload-only rule turns "remote" into "local"
// when the policy is "local", else into "manual"; a download-only rule turns
// "local" into "remote" when the policy is "remote", else into "manual".
Winner limit_winner_by_mode(Winner winner, std::optional<RuleMode> mode, Winner policy);

struct RuleSettings {
  std::optional<RuleMode> mode;  // nothing: an unknown mode text
  Winner conflict_policy = Winner::Manual;
  bool propagate_deletes = false;
};

// The settings of a rule.
RuleSettings rule_settings(const Rule& rule);

struct RuleDecisions {
  // Skipped entries and conflicts, in path order (no target).
  std::vector<core::PathResult> results;
  // The changes of the upload plan and of the download plan, in path order.
  std::vector<Change> uploads;
  std::vector<Change> downloads;
  // The conflicts whose two sides both changed to files of one size and one
  // second: their bytes may be equal, in path order.
  std::vector<std::string> look_alike_edits;
};

// Decides every path of the local and remote inventories and of the baseline,
// in byte order. Paths that need nothing move their baseline entry forward
// (or lose it when both sides are gone); every other entry stays as it was.
RuleDecisions decide_rule_paths(const Inventory& local, const Inventory& remote, BaselineMap& baseline,
                                const RuleSettings& rule);

// The paths of `look_alike_edits` whose two copies were read and found to
// hold the same bytes: their conflicts are withdrawn and the baseline records
// both sides as they are.
void settle_equal_edits(RuleDecisions& decisions, BaselineMap& baseline, const Inventory& local,
                        const Inventory& remote, const std::set<std::string>& equal);

// A sync transfer of the rule that finished since the last run.
struct FinishedRuleTransfer {
  bool download = false;
  std::string path;
  std::optional<sftp::Identity> local;   // what its guard expected
  std::optional<sftp::Identity> remote;
};

// A copy that completed proves what both sides held when it committed: the
// source as it was planned (the transfer checked it before its commit) and
// the target as it is found now. When the two agree, the baseline records
// them, whatever the source has become since: a source edited, renamed or
// deleted after its copy is then seen as that side's change by the next
// decision. Anything else leaves the entry alone.

// Before the decision, for a finished transfer: its guard's planned source
// and the target side's inventory entry.
void record_transfer_baselines(const Inventory& local, const Inventory& remote, BaselineMap& baseline,
                               const std::vector<FinishedRuleTransfer>& finished);

// After an apply, for a completed path: the source side's inventory entry
// (local for an upload plan) and the target freshly statted (a completed
// delete, both absent, removes the entry).
void confirm_applied_baseline(BaselineMap& baseline, bool upload_plan, const std::string& path,
                              const std::optional<sftp::Identity>& source_entry,
                              const std::optional<sftp::Identity>& fresh_target);

// Different lengths, or a pair in path order with another path or unequal sides.
inline bool baselines_differ(const BaselineMap& a, const BaselineMap& b) { return !baselines_equal(a, b); }

}  // namespace pallex::sync
