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
// except when they changed to the same thing: then the baseline records them
// and nothing is reported. The mode then limits the winner (an upload-only
// rule never downloads: a remote winner becomes a conflict, unless the policy
// names the local side).

#include "core/path_result.hpp"
#include "sftp/identity.hpp"
#include "sync/compare/change.hpp"
#include "sync/rules/baseline.hpp"
#include "sync/rules/rule.hpp"
#include "sync/scan/inventory.hpp"

#include <optional>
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
};

// Decides every path of the local and remote inventories and of the baseline,
// in byte order. Paths that need nothing move their baseline entry forward
// (or lose it when both sides are gone); every other entry stays as it was.
RuleDecisions decide_rule_paths(const Inventory& local, const Inventory& remote, BaselineMap& baseline,
                                const RuleSettings& rule);

// A sync transfer of the rule that finished since the last run.
struct FinishedRuleTransfer {
  bool download = false;
  std::string path;
  std::optional<sftp::Identity> local;   // what its guard expected
  std::optional<sftp::Identity> remote;
};

// Before the decision: a finished transfer whose source still looks as its
// guard planned, and whose two sides now agree, records them as the path's
// baseline. Anything else leaves the entry alone.
void record_transfer_baselines(const Inventory& local, const Inventory& remote, BaselineMap& baseline,
                               const std::vector<FinishedRuleTransfer>& finished);

// After an apply, for a completed path with both sides freshly statted: when
// the source side (local for an upload plan) still looks like its inventory
// entry and the two sides agree, the baseline records them (a completed
// delete, both absent, removes the entry). Anything else leaves it alone.
void confirm_applied_baseline(BaselineMap& baseline, bool upload_plan, const std::string& path,
                              const std::optional<sftp::Identity>& source_entry,
                              const std::optional<sftp::Identity>& fresh_local,
                              const std::optional<sftp::Identity>& fresh_remote);

// Different lengths, or a pair in path order with another path or unequal sides.
inline bool baselines_differ(const BaselineMap& a, const BaselineMap& b) { return !baselines_equal(a, b); }

}  // namespace pallex::sync
