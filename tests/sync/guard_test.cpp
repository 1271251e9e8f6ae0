// The guard of sync transfers as the transfer engines meet it: a transfer
// entry in the registry, checked through the hook the program installs at
// start-up, against a local folder and a folder on a real sshd. It stops a
// transfer whose rule is paused or removed, and one whose root, an ancestor or
// the file itself changed after the compare.
#include "tree_fixture.hpp"

#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "support/test_host.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/rule_fixture.hpp"
#include "sync/rules/startup.hpp"
#include "sync/scan/sync_entry.hpp"

#include <gmock/gmock.h>

namespace pallex::sync {
namespace {

using namespace testing;

class TransferGuard : public TreePair {
 protected:
  void SetUp() override {
    TreePair::SetUp();
    // The planned state: a/b/f.txt on both sides, a/b/new.txt on neither.
    for (const auto& side : {local_, remote_}) {
      make_file(side / "a/b/f.txt", 4);
      make_file(side / "a/other", 2);
    }
  }

  sftp::Identity now(const fs::path& p) {
    auto info = platform::entry_info(p.string());
    EXPECT_TRUE(info.ok()) << p;
    return local_identity(*info);
  }
  // What a remote scan records (no nanoseconds).
  sftp::Identity now_remote(const fs::path& p) {
    auto id = now(p);
    id.modified_nanos.reset();
    return id;
  }

  // A registered transfer of `owner` guarded by the current state of `path`
  // (or by "nothing there" when `planned_absent`).
  std::shared_ptr<sftp::TransferEntry> guarded_transfer(const std::string& path, bool planned_absent = false,
                                                        std::optional<std::string> owner = std::nullopt) {
    auto [id, entry] = sftp::register_new_transfer();
    sftp::Guard guard{local_.string(), remote_.string(), path, std::nullopt, std::nullopt};
    if (!planned_absent) {
      guard.local = now(local_ / path);
      guard.remote = now_remote(remote_ / path);
    }
    sftp::TransferSpec spec;
    spec.direction = sftp::TransferDirection::Download;
    spec.session_id = session_id();
    spec.local_path = (local_ / path).string();
    spec.remote_path = (remote_ / path).string();
    spec.sync_guard = guard;
    entry->spec.set(spec);
    entry->presentation.with([&](sftp::Presentation& p) { p.task_id = owner; });
    return entry;
  }

  core::Result<void> check(std::shared_ptr<sftp::TransferEntry> entry) {
    return with_sftp<core::Result<void>>(
        [entry](sftp::SftpClient& c) { return sftp::check_sync_guard(entry, c); });
  }

  pallex::testing::TestHost host_;  // start-up's hooks, the guard among them
};

core::AppError changed(const fs::path& p) { return core::fail("path changed during sync; compare again: " + p.string()); }

TEST_F(TransferGuard, StopsATransferWhosePathsChangedAfterTheCompare) {
  const struct {
    const char* what;
    std::function<void(const fs::path& local, const fs::path& remote)> change;
    // The failure, from both roots; nothing when the transfer may go on.
    std::function<std::optional<core::AppError>(const fs::path& local, const fs::path& remote)> failure;
  } cases[] = {
      {"nothing changed", [](auto&, auto&) {}, [](auto&, auto&) { return std::nullopt; }},
      {"a neighbour changed", [](auto& l, auto&) { make_file(l / "a/other", 9); },
       [](auto&, auto&) { return std::nullopt; }},
      {"a folder's times changed", [](auto& l, auto& r) { make_file(l / "a/b/x"), make_file(r / "a/b/y"); },
       [](auto&, auto&) { return std::nullopt; }},
      {"local file replaced", [](auto& l, auto&) { make_file(l / "a/b/f.txt", 4, kSomeTime + 60); },
       [](auto& l, auto&) { return changed(l / "a/b/f.txt"); }},
      {"remote file replaced", [](auto&, auto& r) { make_file(r / "a/b/f.txt", 5); },
       [](auto&, auto& r) { return changed(r / "a/b/f.txt"); }},
      {"remote file removed", [](auto&, auto& r) { fs::remove(r / "a/b/f.txt"); },
       [](auto&, auto& r) { return changed(r / "a/b/f.txt"); }},
      {"local folder replaced by a link",
       [](auto& l, auto&) {
         fs::rename(l / "a/b", l / "moved");
         make_link(l / "a/b", l / "moved");
       },
       [](auto& l, auto&) { return changed(l / "a/b"); }},
      {"remote folder replaced by a link",
       [](auto&, auto& r) {
         fs::rename(r / "a", r / "moved");
         make_link(r / "a", r / "moved");
       },
       [](auto&, auto& r) { return changed(r / "a"); }},
      {"local folder replaced by a file",
       [](auto& l, auto&) {
         fs::remove_all(l / "a/b");
         make_file(l / "a/b");
       },
       [](auto& l, auto&) { return changed(l / "a/b"); }},
      {"local root moved", [](auto& l, auto&) { fs::rename(l, l.string() + "-moved"); },
       [](auto& l, auto&) { return core::fail("sync root changed: " + l.string()); }},
      {"remote root moved", [](auto&, auto& r) { fs::rename(r, r.string() + "-moved"); },
       [](auto&, auto& r) { return core::fail("sync root changed: " + r.string()); }},
      {"remote root replaced by a link",
       [](auto&, auto& r) {
         fs::rename(r, r.string() + "-moved");
         make_link(r, r.string() + "-moved");
       },
       [](auto&, auto& r) { return core::fail("sync root changed: " + r.string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& root : {local_, remote_}) {
      fs::remove_all(root.string() + "-moved");
      fs::remove_all(root);
      make_file(root / "a/b/f.txt", 4);
      make_file(root / "a/other", 2);
    }
    hand_over();
    auto entry = guarded_transfer("a/b/f.txt");
    c.change(local_, remote_);
    hand_over();
    const auto got = check(entry);
    const auto want = c.failure(local_, remote_);
    if (!want) {
      EXPECT_TRUE(got.ok()) << core::fmt_app_error(got.error());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *want);
    }
  }
}

TEST_F(TransferGuard, ATargetThatWasAbsentMustStillBeAbsent) {
  auto entry = guarded_transfer("a/b/new.txt", true);
  ASSERT_TRUE(check(entry).ok());
  make_dir(local_ / "a/b/new.txt");
  EXPECT_EQ(check(entry).error(), changed(local_ / "a/b/new.txt"));
  fs::remove(local_ / "a/b/new.txt");
  make_link(remote_ / "a/b/new.txt", "f.txt");
  hand_over();
  EXPECT_EQ(check(entry).error(), changed(remote_ / "a/b/new.txt"));
  // A missing parent is named, not the file.
  fs::remove(remote_ / "a/b/new.txt");
  fs::remove_all(local_ / "a");
  EXPECT_EQ(check(entry).error(), changed(local_ / "a"));
}

TEST_F(TransferGuard, StopsATransferWhoseRuleIsPausedOrRemoved) {
  sync::load_sync_rule_journal(sync::sync_rule_manager(), host_.data_dir());
  auto rule = testing::rule_named("guarded");
  auto entry = guarded_transfer("a/b/f.txt", false, "sync-rule:guarded");
  const auto stopped = core::fail("sync rule is paused or removed");
  EXPECT_EQ(check(entry).error(), stopped) << "no such rule";
  ASSERT_TRUE(sync::sync_rule_manager().save_rule(rule).ok());
  EXPECT_TRUE(check(entry).ok());
  rule.enabled = false;
  ASSERT_TRUE(sync::sync_rule_manager().save_rule(rule).ok());
  entry->cancel->store(false);  // the pause cancelled it; the rule's state alone must stop it
  entry->done = false;
  EXPECT_EQ(check(entry).error(), stopped) << "paused";
  ASSERT_TRUE(sync::sync_rule_manager().delete_rule("guarded").ok());
  EXPECT_EQ(check(entry).error(), stopped) << "removed";
  // Another owner text never names a rule.
  EXPECT_TRUE(check(guarded_transfer("a/b/f.txt", false, "task-7")).ok());
}

TEST_F(TransferGuard, TheFlagsComeFirstAndCancelWins) {
  auto entry = guarded_transfer("a/b/f.txt");
  fs::remove_all(local_);  // would fail the paths
  entry->pause->store(true);
  EXPECT_EQ(check(entry).error(), core::fail("paused"));
  entry->cancel->store(true);
  EXPECT_EQ(check(entry).error(), core::AppError(core::AppErrorCode::SftpSyncCancelled, "cancelled"));
}

// verify_guard_paths on its own: what the apply calls before each change.
TEST_F(TransferGuard, OneSideAgainstAnExpectedInventory) {
  const auto run = [&](std::string root, std::string path, Inventory expected, bool remote) {
    return with_sftp<core::Result<void>>([=](sftp::SftpClient& c) {
      return verify_guard_paths(root, path, expected, remote ? &c : nullptr);
    });
  };
  const Inventory expected{{"a", {"dir", 4096, 1, std::nullopt}},
                           {"a/b", {"dir", 0, std::nullopt, std::nullopt}},
                           {"a/b/f.txt", now_remote(remote_ / "a/b/f.txt")}};
  EXPECT_TRUE(run(remote_.string() + "//", "a/b/f.txt", expected, true).ok()) << "trailing slashes on the root";
  // A root "link/" names the link, not the folder it points to.
  make_link(base_ / "root-link", remote_);
  hand_over();
  EXPECT_EQ(run((base_ / "root-link").string() + "/", "a", expected, true).error(),
            core::fail("sync root changed: " + (base_ / "root-link").string() + "/"));
  // Nanoseconds the compare did not see (a local file against a remote identity) are a change.
  EXPECT_EQ(run(local_.string(), "a/b/f.txt", expected, false).error(), changed(local_ / "a/b/f.txt"));
  // A folder the server's user may not search: the examination's own failure, not a changed path.
  fs::permissions(remote_ / "a", fs::perms::none);
  const auto refused = run(remote_.string(), "a/b/f.txt", expected, true);
  fs::permissions(remote_ / "a", fs::perms::owner_all);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().detail.value_or(""), ::testing::StartsWith((remote_ / "a/b").string() + ": Permission denied"));
  // A path must name entries below the root.
  for (const char* bad : {"../x", "a//b", "/a", "a/", "a/./b", ""})
    EXPECT_EQ(run(local_.string(), bad, expected, false).error(),
              core::fail(std::string("sync path is not a relative path: ") + bad))
        << bad;
}

}  // namespace
}  // namespace pallex::sync
