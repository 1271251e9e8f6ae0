// A rule's decision per path as one table: the two sides and the baseline
// entry in, the change or result and the baseline entry out; then the
// baseline updates from finished transfers and from a completed apply.
#include "sync/decisions/rule_decisions.hpp"

#include <gtest/gtest.h>

namespace pallex::sync {
namespace {

using Id = std::optional<sftp::Identity>;
using A = ChangeAction;

sftp::Identity file(std::uint64_t size, std::uint64_t seconds = 100, std::optional<std::uint64_t> nanos = std::nullopt) {
  return {"file", size, seconds, nanos};
}
// With no modified time there is nothing to prove two files equal, so even two of these with one
// size don't agree.
sftp::Identity untimed_file(std::uint64_t size) { return {"file", size, std::nullopt, std::nullopt}; }
sftp::Identity dir(std::uint64_t seconds = 100) { return {"dir", 0, seconds, std::nullopt}; }
sftp::Identity link() { return {"symlink", 1, 100, std::nullopt}; }
sftp::Identity other() { return {"other", 0, 100, std::nullopt}; }

// Says where the path must turn up: Upload and Download in their change lists, Skipped and
// Conflict in the results with different outcomes and messages, and Nothing in none of them.
enum class Out { Nothing, Skipped, Conflict, Upload, Download };

// Rows are filled by position and may stop early, leaving the defaults below. A row that has to
// set the last field must therefore spell out the action as well, even where no change is expected
// and the action goes unread.
struct Case {
  const char* what;
  Id local, remote;
  // Holds what each side looked like when they last agreed, local first and remote second. Each
  // side is judged against its own half.
  std::optional<Baseline> baseline;
  const char* mode = "both";
  const char* policy = "manual";
  bool propagate = false;
  // What the path gets; the change's action when it is one.
  Out out = Out::Nothing;
  A action = A::Changed;
  // The path's baseline entry afterwards ("kept" when it must not move).
  enum { Kept, Recorded, Removed } after = Kept;
};

// The three differ in both size and second, so no two of them can be taken for the same file. They
// must stay above the table: objects in one file are initialized in the order of their definition,
// and the rows copy these values.
const sftp::Identity F1 = file(5, 100), F2 = file(6, 200), F3 = file(7, 300);

// Two comparisons are at work. Across the sides nanos are ignored, so a first-seen file with nanos
// 1 and 2 is recorded as equal. Against a side's own baseline half nanos count, so local nanos 9
// against a recorded 1 is an edit and is uploaded. Where the winning side is one the mode does not
// carry, or a deletion would have to beat an edit, the row expects a conflict.
const Case kCases[] = {
    // No baseline entry.
    {"equal files, first seen", F1, F1, {}, "both", "manual", false, Out::Nothing, A::Changed, Case::Recorded},
    {"equal files but nanos differ", file(5, 100, 1), file(5, 100, 2), {}, "both", "manual", false, Out::Nothing,
     A::Changed, Case::Recorded},
    {"two folders, times differ", dir(1), dir(2), {}, "both", "manual", false, Out::Nothing, A::Changed, Case::Recorded},
    {"files without times never agree", untimed_file(5), untimed_file(5), {}, "both", "manual", false, Out::Conflict},
    {"different files, no baseline", F1, F2, {}, "both", "manual", false, Out::Conflict},
    {"different files, policy local", F1, F2, {}, "both", "local", false, Out::Upload, A::Changed},
    {"remote only file", {}, F1, {}, "both", "manual", false, Out::Download, A::Changed},
    {"remote only folder", {}, dir(), {}, "both", "manual", false, Out::Download, A::Mkdir},
    {"local only folder", dir(), {}, {}, "both", "manual", false, Out::Upload, A::Mkdir},
    {"local only file, download mode", F1, {}, {}, "download", "manual", false, Out::Conflict},
    // Kinds the rule does not carry, and kinds that differ.
    {"link on the local side", link(), F1, Baseline{F1, F1}, "both", "manual", false, Out::Skipped},
    {"other entry on the remote side", {}, other(), {}, "both", "manual", false, Out::Skipped},
    {"folder against file", dir(), F1, Baseline{dir(), dir()}, "both", "local", true, Out::Conflict},
    // With a baseline entry: which side changed.
    {"nothing changed", F1, F1, Baseline{F1, F1}, "both", "manual", false, Out::Nothing, A::Changed, Case::Recorded},
    {"folders never change by their times", dir(5), dir(9), Baseline{dir(1), dir(2)}, "both", "manual", false,
     Out::Nothing, A::Changed, Case::Recorded},
    {"local changed", F2, F1, Baseline{F1, F1}, "both", "manual", false, Out::Upload, A::Changed},
    {"local nanos changed", file(5, 100, 9), file(5, 100), Baseline{file(5, 100, 1), file(5, 100)}, "both", "manual",
     false, Out::Upload, A::Changed},
    {"remote changed", F1, F2, Baseline{F1, F1}, "both", "manual", false, Out::Download, A::Changed},
    {"both changed, manual", F2, F3, Baseline{F1, F1}, "both", "manual", false, Out::Conflict},
    {"both changed, local wins", F2, F3, Baseline{F1, F1}, "both", "local", false, Out::Upload, A::Changed},
    {"both changed, remote wins", F2, F3, Baseline{F1, F1}, "both", "remote", false, Out::Download, A::Changed},
    // One size and one second prove no equal bytes: still two edits (their
    // bytes are compared later, see LookAlikeEdits).
    {"both changed to what looks the same", F2, F2, Baseline{F1, F1}, "both", "manual", false, Out::Conflict},
    {"both changed to what looks the same, local wins", F2, F2, Baseline{F1, F1}, "both", "local", false, Out::Upload,
     A::Changed},
    // The mode limits the winner.
    {"upload mode, remote changed, manual", F1, F2, Baseline{F1, F1}, "upload", "manual", false, Out::Conflict},
    {"upload mode, remote changed, local policy", F1, F2, Baseline{F1, F1}, "upload", "local", false, Out::Upload,
     A::Changed},
    {"upload mode, remote changed, remote policy", F1, F2, Baseline{F1, F1}, "upload", "remote", false, Out::Conflict},
    {"download mode, local changed, remote policy", F2, F1, Baseline{F1, F1}, "download", "remote", false,
     Out::Download, A::Changed},
    {"download mode, local changed, manual", F2, F1, Baseline{F1, F1}, "download", "manual", false, Out::Conflict},
    {"download mode, remote changed", F1, F2, Baseline{F1, F1}, "download", "manual", false, Out::Download, A::Changed},
    // Deletions.
    {"deleted locally, deletes propagate", {}, F1, Baseline{F1, F1}, "both", "manual", true, Out::Upload, A::Delete},
    {"deleted locally, deletes kept", {}, F1, Baseline{F1, F1}, "both", "manual", false, Out::Conflict},
    {"deleted remotely, deletes propagate", F1, {}, Baseline{F1, F1}, "both", "manual", true, Out::Download, A::Delete},
    {"deleted locally, edited remotely", {}, F2, Baseline{F1, F1}, "both", "remote", true, Out::Download, A::Changed},
    // A deletion never overrides an edit, whatever the policy or the mode.
    {"deleted locally, edited remotely, local wins", {}, F2, Baseline{F1, F1}, "both", "local", true, Out::Conflict},
    {"deleted remotely, edited locally, remote wins", F2, {}, Baseline{F1, F1}, "both", "remote", true, Out::Conflict},
    {"download mode, edited locally, remote deleted", F2, {}, Baseline{F1, F1}, "download", "remote", true,
     Out::Conflict},
    {"upload mode, edited remotely, local deleted", {}, F2, Baseline{F1, F1}, "upload", "local", true, Out::Conflict},
    {"folder deleted remotely", dir(), {}, Baseline{dir(), dir()}, "both", "manual", true, Out::Download, A::Delete},
    {"gone from both sides", {}, {}, Baseline{F1, F1}, "both", "manual", false, Out::Nothing, A::Changed, Case::Removed},
    {"deleted on both sides, folder", {}, {}, Baseline{dir(), dir()}, "both", "manual", true, Out::Nothing, A::Changed,
     Case::Removed},
};

TEST(DecideRulePaths, DecisionTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Inventory local, remote;
    // An absent side is a missing key in the inventory, not an entry with an empty value.
    if (c.local) local.emplace("p", *c.local);
    if (c.remote) remote.emplace("p", *c.remote);
    BaselineMap baseline;
    if (c.baseline) baseline.emplace("p", *c.baseline);
    // Neighbours that need nothing keep the walk honest about path order.
    local.emplace("a", F1), remote.emplace("a", F1);
    local.emplace("z", F1), remote.emplace("z", F1);
    Rule rule;
    rule.mode = c.mode;
    rule.conflict_policy = c.policy;
    rule.propagate_deletes = c.propagate;
    // The call below updates the baseline in place, so the Kept rows need this copy to compare
    // with.
    const BaselineMap before = baseline;
    const auto got = decide_rule_paths(local, remote, baseline, rule_settings(rule));

    const auto* source = c.local ? &*c.local : c.remote ? &*c.remote : nullptr;
    const Change change{"p", c.action, source ? source->size : 0, source && source->kind == "dir"};
    const auto no_changes = std::vector<Change>{};
    // The whole list is compared, so a change for the neighbours "a" or "z", or one in the wrong
    // direction, fails as well.
    EXPECT_EQ(got.uploads, c.out == Out::Upload ? std::vector<Change>{change} : no_changes);
    EXPECT_EQ(got.downloads, c.out == Out::Download ? std::vector<Change>{change} : no_changes);
    std::vector<core::PathResult> results;
    if (c.out == Out::Skipped)
      results.push_back({"p", std::nullopt, core::PathOutcome::Skipped, std::string(kRuleSkippedMessage)});
    // A conflict is reported as a failed path and a link or other entry as a skipped one; the
    // message is compared too.
    if (c.out == Out::Conflict)
      results.push_back({"p", std::nullopt, core::PathOutcome::Failed, std::string(kRuleConflictMessage)});
    EXPECT_EQ(got.results, results);

    switch (c.after) {
      case Case::Kept:
        EXPECT_EQ(baseline.count("p"), before.count("p"));
        // at() throws on a missing key, and many Kept rows never had an entry.
        if (baseline.count("p")) EXPECT_EQ(baseline.at("p"), before.at("p"));
        break;
      case Case::Recorded:
        ASSERT_TRUE(baseline.count("p"));
        // Each side keeps its own identity even when the two differ slightly. For the folders
        // dir(1) and dir(2) the entry holds both times, not one of them twice.
        EXPECT_EQ(baseline.at("p"), (Baseline{c.local, c.remote}));
        break;
      case Case::Removed:
        EXPECT_EQ(baseline.count("p"), 0u);
        break;
    }
    // The neighbour had no entry before the call, so this shows that equal files are recorded
    // whatever happens to "p".
    EXPECT_EQ(baseline.at("a"), (Baseline{F1, F1}));
  }
}

TEST(DecideRulePaths, ChangesAndResultsComeInPathOrder) {
  const Inventory local{{"b", F2}, {"a/x", F2}, {"c", link()}};
  const Inventory remote{{"a-b", F1}, {"a/x", F3}};
  // This path is in the baseline alone, so the walk has to cover baseline keys as well as both
  // inventories to drop it.
  BaselineMap baseline{{"a", {dir(), dir()}}};
  Rule rule;
  rule.mode = "both";
  rule.conflict_policy = "manual";
  const auto got = decide_rule_paths(local, remote, baseline, rule_settings(rule));
  ASSERT_EQ(got.uploads.size(), 1u);
  EXPECT_EQ(got.uploads[0].path, "b");
  ASSERT_EQ(got.downloads.size(), 1u);
  EXPECT_EQ(got.downloads[0].path, "a-b");
  // Conflicts and skipped paths share one list in path order: "a/x" has two different files and no
  // baseline, and "c" is a link.
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].path, "a/x");
  EXPECT_EQ(got.results[1].path, "c");
  EXPECT_EQ(baseline.count("a"), 0u);  // gone from both sides
}

TEST(DecideRulePaths, AFolderDeleteFacingSomethingKeptBelowItIsThatFoldersConflict) {
  Rule rule;
  rule.mode = "both";
  rule.conflict_policy = "manual";
  rule.propagate_deletes = true;
  // Turns each change into text such as "mkdir x", so that one comparison covers action, path and
  // order.
  const auto paths = [](const std::vector<Change>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(std::string(change_action_text(c.action)) + " " + c.path);
    return out;
  };
  {
    SCOPED_TRACE("deleted locally, a file added below it remotely (two folders deep)");
    const Inventory local{{"k", F1}};
    // Taken alone, x, x/a, x/y and x/z would each be deleted remotely, since they are in the
    // baseline and gone locally. The new file x/y/new has to come down, so its folders x/y and x
    // can't go.
    const Inventory remote{{"k", F1}, {"x", dir()}, {"x/a", F1}, {"x/y", dir()}, {"x/y/new", F2}, {"x/z", dir()}};
    BaselineMap baseline{{"k", {F1, F1}}, {"x", {dir(), dir()}}, {"x/a", {F1, F1}}, {"x/y", {dir(), dir()}},
                         {"x/z", {dir(), dir()}}};
    const auto got = decide_rule_paths(local, remote, baseline, rule_settings(rule));
    // The deletes of x/a and x/z are dropped too, although nothing new lies below them: once x is
    // in conflict, no delete below it goes out.
    EXPECT_EQ(paths(got.uploads), std::vector<std::string>{});
    // The kept folders are made again locally, parents first, so that the new file has a place to
    // land.
    EXPECT_EQ(paths(got.downloads), (std::vector<std::string>{"mkdir x", "mkdir x/y", "changed x/y/new"}));
    std::vector<std::string> conflicts;
    for (const auto& r : got.results) conflicts.push_back(r.path);
    // Just the folders on the way to the new file are reported. x/a and x/z get neither a change
    // nor a result.
    EXPECT_EQ(conflicts, (std::vector<std::string>{"x", "x/y"}));
  }
  {
    SCOPED_TRACE("deleted remotely with everything below it: the deletes go through");
    const Inventory local{{"x", dir()}, {"x/a", F1}, {"x/y", dir()}};
    BaselineMap baseline{{"x", {dir(), dir()}}, {"x/a", {F1, F1}}, {"x/y", {dir(), dir()}}};
    // An empty remote inventory means that everything in the baseline was deleted there. Nothing
    // below x was edited or added, so no delete is held back.
    const auto got = decide_rule_paths(local, {}, baseline, rule_settings(rule));
    EXPECT_EQ(paths(got.downloads), (std::vector<std::string>{"delete x", "delete x/a", "delete x/y"}));
    EXPECT_TRUE(got.results.empty());
  }
  {
    SCOPED_TRACE("deleted remotely, a file edited below it locally, the local side wins");
    // The rule is shared by the three blocks, so deletes still propagate here and the policy alone
    // changes.
    rule.conflict_policy = "local";
    const Inventory local{{"x", dir()}, {"x/a", F2}, {"x/b", F1}};
    BaselineMap baseline{{"x", {dir(), dir()}}, {"x/a", {F1, F1}}, {"x/b", {F1, F1}}};
    const auto got = decide_rule_paths(local, {}, baseline, rule_settings(rule));
    EXPECT_EQ(paths(got.downloads), std::vector<std::string>{});
    // The edit of x/a wins under the local policy and goes up, which needs x on the remote side
    // again. The unchanged x/b is neither uploaded nor deleted.
    EXPECT_EQ(paths(got.uploads), (std::vector<std::string>{"mkdir x", "changed x/a"}));
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].path, "x");
  }
}

TEST(LookAlikeEdits, AreConflictsUntilTheirBytesAreFoundEqual) {
  // p and q: both sides changed to one size and second; r: both changed apart.
  const Inventory local{{"p", F2}, {"q", F2}, {"r", F2}};
  const Inventory remote{{"p", F2}, {"q", F2}, {"r", F3}};
  BaselineMap baseline{{"p", {F1, F1}}, {"q", {F1, F1}}, {"r", {F1, F1}}};
  Rule rule;
  rule.mode = "both";
  rule.conflict_policy = "manual";
  auto got = decide_rule_paths(local, remote, baseline, rule_settings(rule));
  // p and q now have size 6 and second 200 on both sides, which proves no equal bytes, so they are
  // listed for a closer look. r has F2 against F3 and is plainly different.
  EXPECT_EQ(got.look_alike_edits, (std::vector<std::string>{"p", "q"}));
  // Until the bytes are compared, look-alikes are conflicts like the rest, so all three paths are
  // in the results.
  ASSERT_EQ(got.results.size(), 3u);
  // Only the bytes of q were found equal (r cannot be, whatever is said).
  settle_equal_edits(got, baseline, local, remote, {"q", "r"});
  std::vector<std::string> conflicts;
  for (const auto& r : got.results) conflicts.push_back(r.path);
  EXPECT_EQ(conflicts, (std::vector<std::string>{"p", "r"}));
  // A settled path leaves this list together with its conflict; p was not reported equal and stays
  // in both.
  EXPECT_EQ(got.look_alike_edits, (std::vector<std::string>{"p"}));
  // Recording the current pair means that the next run finds q unchanged on both sides. p and r
  // keep the old entry, so their edits are still seen as edits.
  EXPECT_EQ(baseline.at("q"), (Baseline{F2, F2}));
  EXPECT_EQ(baseline.at("p"), (Baseline{F1, F1}));
  EXPECT_EQ(baseline.at("r"), (Baseline{F1, F1}));
}

// What counts is the source as planned against the target as it is now. If the remote file became
// F2 after a download of F1, the entry is still F1 on both sides, so the next run sees F2 as an
// edit; recording F2 would hide it. For the same reason an upload is recorded even when its local
// file has since gone.
TEST(RecordTransferBaselines, AFinishedTransferRecordsItsPlannedSourceAndTheTargetWhenTheyAgree) {
  const struct {
    const char* what;
    bool download;
    // The planned source is the remote entry for a download and the local one for an upload; the
    // other planned field is empty in these rows.
    Id planned_local, planned_remote, local_now, remote_now;
    std::optional<Baseline> recorded;  // nothing: the entry stays as it was
  } cases[] = {
      {"download done, both agree", true, {}, F1, F1, F1, Baseline{F1, F1}},
      {"download done, remote edited since: the next run sees the edit", true, {}, F1, F1, F2, Baseline{F1, F1}},
      {"download done, local differs", true, {}, F1, F2, F1, std::nullopt},
      {"upload done, both agree", false, F1, {}, F1, F1, Baseline{F1, F1}},
      {"upload done, local renamed away since", false, F1, {}, {}, F1, Baseline{F1, F1}},
      {"upload done, remote differs", false, F1, {}, F1, F2, std::nullopt},
      {"upload of a file whose times are unknown", false, untimed_file(5), {}, untimed_file(5), untimed_file(5),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Inventory local, remote;
    if (c.local_now) local.emplace("p", *c.local_now);
    if (c.remote_now) remote.emplace("p", *c.remote_now);
    // F3 appears in none of the rows, so an entry left alone can't be mistaken for one that was
    // recorded.
    BaselineMap baseline{{"p", {F3, F3}}};
    record_transfer_baselines(local, remote, baseline, {{c.download, "p", c.planned_local, c.planned_remote}});
    EXPECT_EQ(baseline.at("p"), c.recorded.value_or(Baseline{F3, F3}));
  }
}

// The entry is always stored as local then remote, so a download swaps its arguments: with the
// source dir(1) and the fresh target dir(2) it becomes dir(2), dir(1). A target that differs from
// the source leaves the old entry, and a path that is absent on both sides after a delete loses
// it.
TEST(ConfirmAppliedBaseline, ACompletedPathRecordsItsSourceAndTheFreshTargetWhenTheyAgree) {
  const struct {
    const char* what;
    bool upload;
    Id source_entry, fresh_target;
    std::optional<Baseline> after;  // nothing: removed
  } cases[] = {
      {"upload completed", true, F1, F1, Baseline{F1, F1}},
      {"download completed", false, F1, F1, Baseline{F1, F1}},
      {"download, target differs", false, F1, F2, Baseline{F3, F3}},
      {"delete completed", true, {}, {}, std::nullopt},
      {"folder made", false, dir(1), dir(2), Baseline{dir(2), dir(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BaselineMap baseline{{"p", {F3, F3}}};
    confirm_applied_baseline(baseline, c.upload, "p", c.source_entry, c.fresh_target);
    if (c.after)
      EXPECT_EQ(baseline.at("p"), *c.after);
    else
      EXPECT_EQ(baseline.count("p"), 0u);
  }
}

// Unlike the test for agreeing files, this one compares identities in full: a side that is
// missing, or nanos that are known in one map and unknown in the other, make the maps differ.
TEST(BaselinesDiffer, ByLengthPathOrSide) {
  const BaselineMap a{{"p", {F1, F1}}};
  EXPECT_FALSE(baselines_differ(a, a));
  EXPECT_TRUE(baselines_differ(a, {}));
  EXPECT_TRUE(baselines_differ(a, {{"q", {F1, F1}}}));
  EXPECT_TRUE(baselines_differ(a, {{"p", {F1, std::nullopt}}}));
  EXPECT_TRUE(baselines_differ(a, {{"p", {file(5, 100, 1), F1}}}));
}

}  // namespace
}  // namespace pallex::sync
