// Path-scope claims: the overlap rules, and waits that end when the other
// claim goes or when the waiter is stopped.
#include "sftp/transfers/scope/scope_registry.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pallex::sftp {
namespace {

using namespace std::chrono_literals;

// Tests path claims from the bottom up: the normalising of paths and the overlap test, then a
// table of held and fresh claims, then waiting coroutines and racing threads. The claims live in
// one registry for the whole process, counted by held_scope_claims(), so a test has to drop its
// guards before the next one runs. try_claim_scope answers at once with a guard or nothing, while
// the acquire functions are coroutines that wait for a grant until a flag stops them.
TEST(ScopePaths, NormalisedAndOverlapping) {
  EXPECT_EQ(normalize_scope_path("a/./b/../c"), "a/c");
  // A ".." with no part left to take away is dropped, so a path cannot climb above its root.
  EXPECT_EQ(normalize_scope_path("../../x"), "x");
  EXPECT_EQ(normalize_scope_path("/srv//app/"), "srv/app");
  EXPECT_EQ(normalize_scope_path("/"), "");
  EXPECT_EQ(build_scope_claim("s", std::nullopt, "C:\\Work\\Site", "/x").local_path, "c:/work/site");
  // Lowering ASCII letters alone would leave the two UTF-8 bytes of "Ä" as they are and fail here.
  EXPECT_EQ(build_scope_claim("s", std::nullopt, "/Ä/B", "/Srv").local_path, "ä/b") << "full Unicode lower case";
  EXPECT_EQ(build_scope_claim("s", std::nullopt, "/l", "/Srv/").remote_path, "Srv") << "remote case is kept";

  EXPECT_TRUE(scope_paths_overlap("data", "data/x"));
  EXPECT_TRUE(scope_paths_overlap("data/x/y", "data"));
  EXPECT_TRUE(scope_paths_overlap("", "anything"));
  // A bare prefix test would match "data" with "data2"; the shorter path has to end where a part
  // of the longer one ends.
  EXPECT_FALSE(scope_paths_overlap("data", "data2"));
  EXPECT_FALSE(scope_paths_overlap("srv/app", "srv/application"));
}

TEST(ScopeClaims, ConflictsNeedAnExclusiveClaimAndAnOverlapOnTheSameSideAndPlace) {
  // The held claim is taken first and the fresh one is tried while it stands. The order matters
  // for remote paths, where the host of the fresh claim decides whether another session counts.
  struct Case {
    const char* what;
    ScopeClaim held;
    bool held_exclusive;
    ScopeClaim fresh;
    bool fresh_exclusive;
    bool conflict;
  };
  // Rows about remote paths use /l/1 and /l/2 locally, so the remote side alone decides them. In
  // the second row "C:\\Work\\Site" becomes c:/work/site, which lies below c:/work, so the claims
  // conflict although session and host differ.
  const std::vector<Case> cases = {
      {"two shared claims on one path", build_scope_claim("s", "H", "/l/a", "/r/a"), false,
       build_scope_claim("s", "H", "/l/a", "/r/a"), false, false},
      {"local paths by case and separator", build_scope_claim("s1", "H", "C:\\Work\\Site", "/r/1"), false,
       build_scope_claim("s2", "G", "c:/work", "/r/2"), true, true},
      {"remote paths on the same session", build_scope_claim("s", std::nullopt, "/l/1", "/srv/app"), true,
       build_scope_claim("s", std::nullopt, "/l/2", "/srv/app/logs"), false, true},
      {"remote paths on two sessions of the new claim's host", build_scope_claim("s1", "H", "/l/1", "/srv/app"), true,
       build_scope_claim("s2", "H", "/l/2", "/srv/app/logs"), false, true},
      {"remote paths on sessions of different hosts", build_scope_claim("s1", "H", "/l/1", "/srv/app"), true,
       build_scope_claim("s2", "G", "/l/2", "/srv/app/logs"), false, false},
      {"a new claim without host on another session", build_scope_claim("s1", "H", "/l/1", "/srv/app"), true,
       build_scope_claim("s2", std::nullopt, "/l/2", "/srv/app"), false, false},
      {"sibling names", build_scope_claim("s", "H", "/l/1", "/srv/app"), true,
       build_scope_claim("s", "H", "/l/2", "/srv/application"), true, false},
      {"the remote root", build_scope_claim("s", "H", "/l/1", "/"), true, build_scope_claim("s", "H", "/l/2", "/x/y"),
       false, true},
      {"dot-dot parts", build_scope_claim("s", "H", "/l/1", "/srv/app"), true,
       build_scope_claim("s", "H", "/l/2", "/srv/other/../app/x"), false, true},
  };
  for (const auto& c : cases) {
    // Both guards die at the end of the loop body, so no row meets the claim of an earlier one.
    auto held = try_claim_scope(c.held, c.held_exclusive);
    ASSERT_TRUE(held) << c.what;
    auto fresh = try_claim_scope(c.fresh, c.fresh_exclusive);
    EXPECT_EQ(!fresh, c.conflict) << c.what;
  }
  EXPECT_EQ(held_scope_claims(), 0u) << "every guard removed its claim";
}

TEST(ScopeClaims, AnExclusiveClaimWaitsForASharedOneAndIsCancelled) {
  auto entry = new_transfer_entry();
  const auto claim = build_scope_claim("s", "H", "/home/u/site", "/srv/site");
  auto shared = core::block_on(acquire_shared_scope(claim, entry));
  ASSERT_TRUE(shared.ok());

  auto cancel = core::new_cancel_flag();
  // Spawned with a future, not run with block_on, because this thread has to set the flag that
  // ends the wait.
  auto exclusive = core::asio::co_spawn(core::new_task_strand(),
                                        acquire_exclusive_scope(build_scope_claim("s", "H", "/home/u", "/srv"), cancel),
                                        core::asio::use_future);
  ASSERT_EQ(exclusive.wait_for(200ms), std::future_status::timeout);
  cancel->store(true);
  ASSERT_EQ(exclusive.wait_for(1s), std::future_status::ready);
  auto r = exclusive.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), core::AppError(core::AppErrorCode::SftpSyncCancelled));

  // Once the shared claim is gone the exclusive one is granted; a shared one then waits, and a pause ends it.
  auto again = core::asio::co_spawn(core::new_task_strand(),
                                    acquire_exclusive_scope(build_scope_claim("s", "H", "/home/u", "/srv"),
                                                            core::new_cancel_flag()),
                                    core::asio::use_future);
  ASSERT_EQ(again.wait_for(200ms), std::future_status::timeout);
  // Released by hand: the guard would otherwise live to the end of the test and the exclusive
  // claim would never be granted.
  shared->release();
  ASSERT_EQ(again.wait_for(1s), std::future_status::ready);
  auto held = again.get();
  ASSERT_TRUE(held.ok());
  auto waiter = new_transfer_entry();
  auto blocked = core::asio::co_spawn(core::new_task_strand(), acquire_shared_scope(claim, waiter), core::asio::use_future);
  ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  waiter->pause->store(true);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "the pause ends a wait that would never end";
  auto paused = blocked.get();
  ASSERT_FALSE(paused.ok());
  EXPECT_TRUE(app_error_is(paused.error(), "paused"));
  held->release();
  EXPECT_EQ(held_scope_claims(), 0u) << "a stopped wait leaves no claim behind";
}

TEST(ScopeClaims, OfManyThreadsClaimingOnePathExclusivelyOneWins) {
  const auto claim = build_scope_claim("s", "H", "/l", "/r");
  std::atomic<int> winners{0};
  // Each thread writes its own slot, so the vector needs no lock. The guards outlive the joins; a
  // guard local to its thread would free the path early and let a second thread win.
  std::vector<std::optional<ScopeGuard>> guards(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      guards[i] = try_claim_scope(claim, true);
      if (guards[i]) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace pallex::sftp
