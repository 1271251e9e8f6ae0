// Applying compares' plans on a real sshd, invoked as the page invokes them:
// mirror applies in both directions with rsync's checksum dry run as the
// oracle that nothing differs afterwards, the plans refused as stale, the
// deletions that need consent or are blocked by an earlier failure, and the
// local side's changes that never pass through a link.
#include "tree_fixture.hpp"

#include "core/async/timeout.hpp"
#include "core/operations.hpp"
#include "platform/launcher.hpp"
#include "support/test_host.hpp"
#include "sftp/transfers/engines/local_target.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "sync/apply/apply_order.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/apply/local_changes.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "sync/limits.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

namespace pallex::sync {
namespace {

using namespace testing;
using Json = core::Json;

const Json kPresentation = Json::parse(
    R"({"taskId":"apply-test","options":{"preserveModified":true,"preservePermissions":true,"rejectSymlinks":false}})");

class ApplyPlan : public TreePair {
 protected:
  Json compared(const char* direction, bool mirror, const std::string& op_id = "cmp") {
    hand_over();
    Json args{{"request",
               {{"opId", op_id},
                {"sessionId", session_id()},
                {"localPath", local_.string()},
                {"remotePath", remote_.string()},
                {"direction", direction},
                {"excludes", Json::array()},
                {"mirror", mirror},
                {"presentation", kPresentation}}}};
    auto reply = host_.invoke("sftp_compare", args, std::chrono::seconds(60));
    EXPECT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    return reply.value;
  }
  // Every actionable path of the plan.
  static std::vector<std::string> actionable(const Json& plan) {
    std::vector<std::string> out;
    for (const auto& c : plan["changes"])
      if (c["action"] != "unchanged" && c["action"] != "skipped" && c["action"] != "blocked") out.push_back(c["path"]);
    return out;
  }
  core::Reply apply(const Json& plan, std::vector<std::string> selected, bool allow_deletes,
                    const std::string& op_id = "apply") {
    hand_over();
    return host_.invoke("sftp_sync",
                        Json{{"opId", op_id}, {"planId", plan["planId"]}, {"selected", selected},
                             {"allowDeletes", allow_deletes}},
                        std::chrono::seconds(120));
  }
  Json applied(const Json& plan, std::vector<std::string> selected, bool allow_deletes) {
    auto reply = apply(plan, std::move(selected), allow_deletes);
    EXPECT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    return reply.value;
  }
  static std::map<std::string, std::string> outcomes(const Json& results) {
    std::map<std::string, std::string> out;
    for (const auto& r : results)
      out[r["path"]] = r["outcome"].get<std::string>() + (r["message"].is_null() ? "" : ": " + r["message"].get<std::string>());
    return out;
  }
  static std::string refusal(const core::Reply& reply) {
    EXPECT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value.dump();
    return reply.value.value("detail", reply.value.value("code", ""));
  }

  // A tree of folders, files of a few sizes and times, and one of each
  // change the other side will need.
  void populate(const fs::path& source, const fs::path& target) {
    for (int d = 0; d < 4; ++d)
      for (int f = 0; f < 5; ++f) make_file(source / ("d" + std::to_string(d)) / "sub" / ("f" + std::to_string(f)), 10 * f + d, kSomeTime + f);
    make_file(source / "top.txt", 100);
    make_dir(source / "empty/inner");
    make_file(source / "both/same", 7);
    make_file(target / "both/same", 7);
    make_file(source / "both/changed", 9, kSomeTime + 5);
    make_file(target / "both/changed", 9, kSomeTime);
    make_file(target / "gone/deeper/file", 4);
    make_file(target / "gone.txt", 4);
  }

  pallex::testing::TestHost host_;
};

TEST_F(ApplyPlan, AMirrorApplyLeavesNothingForRsyncToChangeInBothDirections) {
  populate(local_, remote_);
  Json up = compared("upload", true);
  Json results = applied(up, actionable(up), true);
  for (const auto& [path, outcome] : outcomes(results)) EXPECT_EQ(outcome, "completed") << path;
  EXPECT_EQ(results.size(), actionable(up).size());
  EXPECT_EQ(rsync_differences(local_, remote_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(remote_ / "gone"));
  EXPECT_TRUE(fs::is_directory(remote_ / "empty/inner"));

  // And back: the remote side changes, the local one follows.
  fs::remove_all(local_);
  fs::create_directory(local_);
  make_file(remote_ / "d0/sub/f0", 33, kSomeTime + 50);
  make_file(local_ / "only-local/x", 2);
  Json down = compared("download", true, "cmp2");
  results = applied(down, actionable(down), true);
  for (const auto& [path, outcome] : outcomes(results)) EXPECT_EQ(outcome, "completed") << path;
  EXPECT_EQ(rsync_differences(remote_, local_), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(local_ / "d0/sub/f0"), 33u);
  EXPECT_FALSE(fs::exists(local_ / "only-local"));
  EXPECT_EQ(core::operation_registry().size(), 0u) << "both opIds released";
}

TEST_F(ApplyPlan, ChangesRunParentsFirstAndDeletesDeepestFirst) {
  std::vector<Change> changes{{"x", ChangeAction::Delete, 0, true},
                              {"x/y", ChangeAction::Delete, 0, false},
                              {"a/b.txt", ChangeAction::New, 1, false},
                              {"a", ChangeAction::Mkdir, 0, true}};
  sort_changes_for_apply(changes);
  std::vector<std::string> order;
  for (const auto& c : changes) order.push_back(c.path);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/b.txt", "x/y", "x"}));
  EXPECT_EQ(count_path_depth(""), 0u);
  EXPECT_EQ(count_path_depth("a/b/c"), 2u);
}

TEST_F(ApplyPlan, StalePlansAndBadSelectionsAreRefusedAndConsumed) {
  make_file(local_ / "new.txt");
  make_file(local_ / "same.txt");
  make_file(remote_ / "same.txt");
  make_file(remote_ / "extra.txt");

  // Taken twice.
  Json plan = compared("upload", true);
  EXPECT_EQ(applied(plan, {}, false), Json::array()) << "an empty selection applies nothing";
  EXPECT_EQ(refusal(apply(plan, {}, false)), "comparison expired; compare again");

  // Too old: registered 1800 s and a moment ago.
  plan = compared("upload", true);
  auto entry = comparison_registry().take_comparison(plan["planId"]);
  ASSERT_TRUE(entry);
  entry->created = comparison_registry().now() - kComparisonLifetime - std::chrono::milliseconds(5);
  comparison_registry().register_comparison(plan["planId"], std::move(entry));
  EXPECT_EQ(refusal(apply(plan, {"new.txt"}, false)), "comparison expired; compare again");
  EXPECT_FALSE(fs::exists(remote_ / "new.txt"));

  // A tree changed between compare and apply, on either side.
  for (const fs::path& touched : {local_ / "same.txt", remote_ / "same.txt"}) {
    plan = compared("upload", true);
    make_file(touched, 3, kSomeTime + 77);
    EXPECT_EQ(refusal(apply(plan, {"new.txt"}, false)), "directories changed since comparison; compare again");
    EXPECT_FALSE(fs::exists(remote_ / "new.txt"));
    make_file(touched, 3);
  }

  // The selection must name actionable changes only; deletes need consent.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
      {{"same.txt"}, "sync selection does not match the comparison"},
      {{"nowhere"}, "sync selection does not match the comparison"},
      {{"new.txt", "extra.txt"}, "mirror deletions require explicit confirmation"},
  };
  for (const auto& [selected, message] : refused) {
    plan = compared("upload", true);
    EXPECT_EQ(refusal(apply(plan, selected, false)), message);
    EXPECT_EQ(refusal(apply(plan, selected, true)), "comparison expired; compare again") << "consumed";
  }
  EXPECT_FALSE(fs::exists(remote_ / "new.txt"));
  EXPECT_TRUE(fs::exists(remote_ / "extra.txt"));

  // A plan with a type conflict anywhere is refused whole.
  make_dir(local_ / "kind");
  make_file(remote_ / "kind");
  plan = compared("upload", true);
  EXPECT_EQ(refusal(apply(plan, {"new.txt"}, false)), "resolve type conflicts before syncing");

  // The same path twice counts once.
  fs::remove(remote_ / "kind");
  fs::remove(local_ / "kind");
  plan = compared("upload", false);
  EXPECT_EQ(outcomes(applied(plan, {"new.txt", "new.txt"}, false)),
            (std::map<std::string, std::string>{{"new.txt", "completed"}}));
  EXPECT_TRUE(fs::exists(remote_ / "extra.txt")) << "without mirror nothing is deleted";
}

TEST_F(ApplyPlan, AFailedChangeBlocksEveryLaterDeletion) {
  make_file(local_ / "newdir/child.txt");
  make_file(remote_ / "old.txt");
  Json plan = compared("upload", true);
  // The child's folder is not selected: its copy fails, and the deletion after it is blocked.
  auto got = outcomes(applied(plan, {"newdir/child.txt", "old.txt"}, true));
  EXPECT_TRUE(got["newdir/child.txt"].starts_with("failed: ")) << got["newdir/child.txt"];
  EXPECT_EQ(got["old.txt"], "failed: mirror deletion blocked by an earlier sync failure");
  EXPECT_TRUE(fs::exists(remote_ / "old.txt"));
}

TEST_F(ApplyPlan, APathChangedAfterTheRescanFailsItsChangeOnly) {
  make_file(local_ / "a.txt");
  make_file(local_ / "b.txt");
  make_file(remote_ / "b.txt", 3, kSomeTime + 1);
  Json plan = compared("download", false);
  // Between the plan and the change the remote file changes: its guard sees it.
  auto entry = comparison_registry().take_comparison(plan["planId"]);
  ASSERT_TRUE(entry);
  entry->recheck_on_apply = false;  // as a rule run's plan: no rescan, the guard alone decides
  entry->request.op_id = "apply";
  comparison_registry().register_comparison(plan["planId"], std::move(entry));
  make_file(remote_ / "b.txt", 5, kSomeTime + 9);
  auto got = outcomes(applied(plan, {"b.txt"}, false));
  EXPECT_EQ(got["b.txt"], "failed: path changed during sync; compare again: " + (remote_ / "b.txt").string());
  EXPECT_EQ(fs::file_size(local_ / "b.txt"), 3u) << "the local file is untouched";
}

// A cancel stops the plan where it is: what was done before stays
// "completed", nothing after it is touched, and the folder made earlier gets
// a failed entry from the metadata pass.
TEST_F(ApplyPlan, ACancelKeepsWhatCompletedAndTouchesNothingAfter) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) make_file(local_ / "a" / ("f" + std::to_string(100 + i)), 1 << 20);
  Json plan = compared("upload", false);
  host_.clear_events();
  auto applying = std::async(std::launch::async, [&] { return apply(plan, actionable(plan), false); });
  // The fourth change is starting: the folder and two files are done.
  auto seen = host_.wait_event(
      [](const auto& e) { return e.name == "sync://progress" && e.payload.value("completed", 0) >= 3; },
      std::chrono::seconds(60));
  ASSERT_TRUE(seen);
  core::cancel_operation("apply");
  const core::Reply reply = applying.get();
  ASSERT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
  const Json& results = reply.value;
  ASSERT_EQ(results.size(), std::size_t(kFiles + 2));
  const std::uint64_t before = seen->payload["completed"];
  bool stopped = false;
  for (std::size_t i = 0; i < std::size_t(kFiles + 1); ++i) {
    const Json& r = results[i];
    if (i < before) {
      EXPECT_EQ(r["outcome"], "completed") << r.dump();
    }
    if (r["outcome"] == "cancelled") {
      if (stopped) {
        EXPECT_EQ(r["message"], "sftp.sync_cancelled") << r.dump();
      }
      stopped = true;
    } else {
      EXPECT_FALSE(stopped) << "nothing completes after a cancelled change: " << r.dump();
      EXPECT_EQ(r["outcome"], "completed") << r.dump();
    }
    const fs::path copy = remote_ / r["path"].get<std::string>();
    if (i > 0 && fs::exists(copy)) {
      EXPECT_EQ(fs::file_size(copy), 1u << 20) << "whole or absent: " << copy;
    }
    if (r["outcome"] == "cancelled") {
      EXPECT_FALSE(fs::exists(copy)) << copy;
    }
  }
  EXPECT_TRUE(stopped) << "the cancel came before the last change";
  EXPECT_EQ(results.back(), Json::parse(R"({"path":"a","target":null,"outcome":"failed","message":"sftp.sync_cancelled"})"));
}

// A cancel that lands while a file is being copied, or once the copy is done
// and checked before it takes the target's name (the apply hands its cancel
// on to the transfer at its next look), in either direction, removes that
// transfer's partial file and nothing else, and the target is not made.
TEST_F(ApplyPlan, ACancelOfAFileRemovesThatTransfersPartialAndNothingElse) {
  const auto limit_rate = [](std::uint64_t bytes_per_second) {
    sftp::Limits l;
    l.bytes_per_second = bytes_per_second;
    ASSERT_TRUE(sftp::apply_transfer_limits(l).ok());
  };
  const auto partials = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().ends_with(".pallex-part")) out.push_back(e.path().filename().string());
    return out;
  };
  for (const bool after_copy : {false, true}) {
    for (const std::string direction : {"upload", "download"}) {
      SCOPED_TRACE(direction + (after_copy ? " after the copy" : " in mid-file"));
      const std::string op = "apply-" + direction + (after_copy ? "-late" : "");
      const bool upload = direction == "upload";
      const fs::path source = upload ? local_ : remote_;
      const fs::path target = upload ? remote_ : local_;
      make_file(source / "big.bin", 4 << 20);
      make_file(target / "big.bin.someone-else.pallex-part", 5);
      Json plan = compared(direction.c_str(), false, "cmp-" + op);
      host_.clear_events();
      std::atomic<int> guard_calls{0};
      std::atomic<std::size_t> partials_seen{0};
      if (after_copy) {
        // The second look of the guard, the one right before the commit,
        // lasts until the cancel has reached the transfer.
        sftp::set_sync_guard_check([&](sftp::Guard guard, sftp::SftpClient& client) -> core::Task<core::Result<void>> {
          if (++guard_calls == 2) {
            partials_seen = partials(target).size();
            const auto ids = sftp::find_transfers_by_task("apply-test");
            auto entry = ids.empty() ? nullptr : sftp::lookup_transfer(ids.front());
            core::cancel_operation(op);
            for (int i = 0; i < 500 && entry && !entry->cancelled(); ++i)
              co_await core::async::sleep_for(std::chrono::milliseconds(10));
          }
          auto checking = verify_transfer_guard(std::move(guard), client);
          co_return co_await std::move(checking);
        });
      } else {
        limit_rate(2'000'000);
      }
      auto applying = std::async(std::launch::async, [&] { return apply(plan, {"big.bin"}, false, op); });
      if (!after_copy) {
        const auto moving = host_.wait_event(
            [](const auto& e) { return e.name.starts_with("transfer://") && e.payload.value("transferred", 0) > 200 * 1024; },
            std::chrono::seconds(60));
        ASSERT_TRUE(moving);
        limit_rate(16 * 1024);  // a crawl, so the cancel lands while the copy runs
        partials_seen = partials(target).size();
        core::cancel_operation(op);
      }
      const core::Reply reply = applying.get();
      sftp::set_sync_guard_check(verify_transfer_guard);
      limit_rate(0);
      ASSERT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
      EXPECT_EQ(partials_seen.load(), 2u) << "the copy had its partial";
      EXPECT_EQ(outcomes(reply.value)["big.bin"].rfind("cancelled", 0), 0u) << reply.value.dump();
      EXPECT_EQ(partials(target), std::vector<std::string>{"big.bin.someone-else.pallex-part"});
      EXPECT_FALSE(fs::exists(target / "big.bin"));
      EXPECT_EQ(fs::file_size(source / "big.bin"), 4u << 20);
      fs::remove(source / "big.bin");
      fs::remove(target / "big.bin.someone-else.pallex-part");
    }
  }
}

// The local side's folder creations and deletions never follow a link that
// was swapped into an ancestor: nothing outside the root is made or removed.
TEST_F(ApplyPlan, LocalChangesNeverPassThroughALink) {
  const fs::path outside = base_ / "outside";
  make_file(outside / "victim");
  make_dir(outside / "emptied");
  make_link(local_ / "swapped", outside);
  EXPECT_FALSE(make_local_sync_dir(local_.string(), "swapped/new"));
  EXPECT_FALSE(remove_local_sync_entry(local_.string(), "swapped/victim", false));
  EXPECT_FALSE(remove_local_sync_entry(local_.string(), "swapped/emptied", true));
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(fs::exists(outside / "victim"));
  EXPECT_TRUE(fs::exists(outside / "emptied"));
  // The link itself is an entry of the root, removed as a link.
  EXPECT_TRUE(remove_local_sync_entry(local_.string(), "swapped", false));
  EXPECT_TRUE(fs::exists(outside / "victim"));
  EXPECT_TRUE(make_local_sync_dir(local_.string() + "/", "made"));
  EXPECT_TRUE(fs::is_directory(local_ / "made"));
  auto again = make_local_sync_dir(local_.string(), "made");
  ASSERT_FALSE(again);
  EXPECT_NE(core::fmt_app_error(again.error()).find("File exists"), std::string::npos) << core::fmt_app_error(again.error());
}

// A sync download's finished partial takes its place only in the folder
// reached from the root without links, and where the compare saw no target it
// never replaces one that appeared since.
TEST_F(ApplyPlan, ASyncCommitNeverReplacesAnUnexpectedTargetNorFollowsALink) {
  const auto partial_at = [&](const fs::path& target) {
    const fs::path partial = target.string() + ".owner.pallex-part";
    make_file(partial, 11);
    return partial.string();
  };
  const sftp::Guard guard{local_.string(), remote_.string(), "d/file", std::nullopt, std::nullopt};
  const fs::path target = local_ / "d/file";
  std::string partial = partial_at(target);
  make_file(target, 2);  // appeared after the compare
  auto refused = sftp::commit_local_sync_target(partial, target.string(), guard, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::failure_text(refused.error()), "path changed during sync; compare again: " + target.string());
  EXPECT_EQ(fs::file_size(target), 2u);
  EXPECT_TRUE(fs::exists(partial)) << "the finished copy is kept";
  // Expected there: replaced.
  EXPECT_TRUE(sftp::commit_local_sync_target(partial, target.string(), guard, false));
  EXPECT_EQ(fs::file_size(target), 11u);

  // The folder swapped for a link to one outside the root.
  const fs::path outside = base_ / "elsewhere";
  make_dir(outside);
  partial = partial_at(outside / "file");
  fs::remove_all(local_ / "d");
  make_link(local_ / "d", outside);
  EXPECT_FALSE(sftp::commit_local_sync_target(partial, target.string(), guard, true));
  EXPECT_FALSE(fs::exists(outside / "file"));
}

}  // namespace
}  // namespace pallex::sync
