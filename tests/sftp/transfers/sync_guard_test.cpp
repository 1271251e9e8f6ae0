// The guard the engines await: the stop flags and the owner are checked here;
// a transfer's planned state goes to the check the sync side installs, which
// is handed the transfer's own SFTP client (a real sftp-server on pipes).
#include "journal_fixture.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp_fixture.hpp"

namespace pallex::sftp::testing {
namespace {

// Puts a transfer entry through the sync guard and changes its flags, its owner or its spec
// between calls to see which of them stops it. The owner check and the planned-state check are
// hooks shared by the whole process, installed through setters. check() runs the guard's coroutine
// to its end with the client of the fixture's own server process.
class SyncGuardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test's hook may capture its locals by reference, as the one filling `asked` does, so it
    // must not outlive the test.
    set_sync_owner_check({});
    set_sync_guard_check({});
  }
  core::Result<void> check(const std::shared_ptr<TransferEntry>& e) { return run(check_sync_guard(e, server_.client())); }
  SftpServerProcess server_;
};

TEST_F(SyncGuardTest, StopFlagsComeFirstAndCancelWins) {
  auto e = new_transfer_entry();
  EXPECT_TRUE(check(e).ok()) << "a plain transfer passes once its flags are clear";
  e->pause->store(true);
  EXPECT_EQ(check(e).error(), core::AppError(core::AppErrorCode::ErrorFallback, "paused"));
  // The pause flag is still set here, so both flags stand and the answer shows which one wins.
  e->cancel->store(true);
  const auto cancelled = check(e).error();
  EXPECT_EQ(cancelled, core::AppError(core::AppErrorCode::SftpSyncCancelled, "cancelled"));
  EXPECT_TRUE(app_error_is(cancelled, "cancelled"));
}

TEST_F(SyncGuardTest, OnlyOwnersOfSyncRulesAreAskedAboutAndEveryOneIsActiveUntilTheCheckIsInstalled) {
  auto e = new_transfer_entry();
  e->presentation.with([](Presentation& p) { p.task_id = "sync-rule:r1"; });
  EXPECT_TRUE(check(e).ok());
  std::vector<std::string> asked;
  // The hook refuses whatever it is asked about, so an owner that passes below was not put to it.
  set_sync_owner_check([&](const std::string& owner) {
    asked.push_back(owner);
    return false;
  });
  EXPECT_EQ(check(e).error(), core::app_error_from_message("sync rule is paused or removed"));
  // "Sync-rule:r1" differs in case and "sync-rule" lacks the colon, so neither counts as the owner
  // of a sync rule.
  for (const char* owner : {"task-7", "Sync-rule:r1", "sync-rule", ""}) {
    e->presentation.with([&](Presentation& p) { p.task_id = owner; });
    EXPECT_TRUE(check(e).ok()) << owner;
  }
  EXPECT_EQ(asked, std::vector<std::string>{"sync-rule:r1"});
  EXPECT_TRUE(is_sync_owner_active(std::nullopt));
  // The bare prefix is enough to be asked about. This call adds to `asked`, so it has to come
  // after the comparison above.
  EXPECT_FALSE(is_sync_owner_active("sync-rule:"));
}

TEST_F(SyncGuardTest, APlannedStateGoesToTheInstalledCheckWithTheTransfersClient) {
  {
    set_sync_guard_check(nullptr);
    auto unchecked = new_transfer_entry();
    auto spec = file_spec("s", "/l/a", "/r/a");
    spec.sync_guard = Guard{"/l", server_.path("root"), "a", std::nullopt, std::nullopt};
    unchecked->spec.set(spec);
    const auto r = check(unchecked);
    ASSERT_FALSE(r.ok()) << "a planned state nobody can verify is not written over";
    EXPECT_EQ(r.error(), core::app_error_from_message("sync guard cannot be checked: no sync side installed"));
  }
  // The check the sync side will install, reduced to its root test, through the real server.
  set_sync_guard_check([](Guard guard, SftpClient& client) -> core::Task<core::Result<void>> {
    auto attrs = co_await client.lstat(guard.remote_root);
    if (!attrs) co_return core::fail("sync root changed: " + guard.remote_root);
    co_return core::Result<void>{};
  });
  auto e = new_transfer_entry();
  EXPECT_TRUE(check(e).ok()) << "no spec, nothing to verify";
  auto spec = file_spec("s", "/l/a", "/r/a");
  e->spec.set(spec);
  EXPECT_TRUE(check(e).ok()) << "a spec without guard passes";
  spec.sync_guard = Guard{"/l", server_.path("root"), "a", std::nullopt, std::nullopt};
  e->spec.set(spec);
  // The same entry and guard fail now and pass once the folder exists, so the check runs anew on
  // each call.
  EXPECT_EQ(check(e).error(), core::app_error_from_message("sync root changed: " + server_.path("root")));
  std::filesystem::create_directory(server_.path("root"));
  EXPECT_TRUE(check(e).ok());
}

}  // namespace
}  // namespace pallex::sftp::testing
