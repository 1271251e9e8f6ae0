// The transfer queue and the sync rules as start-up wires them together: a
// rule's transfers go on only while the rule is active, pausing the rule
// cancels its unfinished transfers (and saves the transfer journal), and a
// rule run's exclusive claim keeps transfers off its roots.
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/records/journal.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "support/files.hpp"
#include "support/test_host.hpp"
#include "sync/rule_fixture.hpp"
#include "sync/rules/rule_hooks.hpp"
#include "sync/rules/startup.hpp"

#include <gtest/gtest.h>

namespace pallex {
namespace {

std::shared_ptr<sftp::TransferEntry> owned_transfer(const std::string& owner) {
  auto [id, entry] = sftp::register_new_transfer();
  sftp::TransferSpec spec;
  spec.session_id = "s1";
  spec.local_path = "/data/wired/" + id;
  spec.remote_path = "/srv/wired/" + id;
  entry->spec.set(spec);
  entry->presentation.with([&](sftp::Presentation& p) { p.task_id = owner; });
  return entry;
}

sync::Rule wired_rule(bool enabled) {
  auto r = sync::testing::rule_named("wired");
  r.enabled = enabled;
  return r;
}

TEST(TransferSyncWiring, ARulesTransfersFollowTheRule) {
  testing::TestHost host;  // start-up's hooks
  std::filesystem::create_directories(host.data_dir());
  ASSERT_TRUE(sftp::load_transfer_journal_from(host.data_dir()).usable);
  // Once per process: a test that ran the setup steps before may have loaded the rules already.
  sync::load_sync_rule_journal(sync::sync_rule_manager(), host.data_dir());
  const std::string owner = "sync-rule:wired";
  EXPECT_FALSE(sftp::is_sync_owner_active(owner)) << "a rule that does not exist";
  auto saved = sync::sync_rule_manager().save_rule(wired_rule(true));
  ASSERT_TRUE(saved.ok()) << core::fmt_app_error(saved.error());
  EXPECT_TRUE(sftp::is_sync_owner_active(owner));

  auto moving = owned_transfer(owner);
  auto finished = owned_transfer(owner);
  finished->done = true;
  auto other = owned_transfer("task-1");
  ASSERT_TRUE(sync::sync_rule_manager().save_rule(wired_rule(false)).ok());
  EXPECT_FALSE(sftp::is_sync_owner_active(owner));
  EXPECT_TRUE(moving->cancelled() && moving->done.load());
  EXPECT_EQ(moving->error.copy(), "cancelled");
  EXPECT_FALSE(finished->cancelled() || other->cancelled() || other->done.load());
  auto journal = sftp::durable::parse_journal(testing::read_file(host.data_dir() / "transfers.json"));
  ASSERT_TRUE(journal.ok()) << "the cancel was journalled";
  EXPECT_EQ(std::count_if(journal->tasks.begin(), journal->tasks.end(), [](const auto& t) { return t.cancelled; }), 1);
}

TEST(TransferSyncWiring, ARuleRunsClaimKeepsTransfersOffItsRoots) {
  testing::TestHost host;
  const auto claimer = sync::rule_scope_claimer();
  ASSERT_TRUE(claimer);
  auto hold = claimer("host", "s1", "/data/claimed", "/srv/claimed");
  ASSERT_TRUE(hold);
  EXPECT_FALSE(claimer("host", "s2", "/data/other", "/srv/claimed/x")) << "the same host's remote root";
  const auto transfer = sftp::build_scope_claim("s9", std::nullopt, "/DATA/claimed/file", "/elsewhere");
  EXPECT_FALSE(sftp::try_claim_scope(transfer, false));
  hold.reset();
  EXPECT_TRUE(sftp::try_claim_scope(transfer, false));
}

}  // namespace
}  // namespace pallex
