// The decisions of a host's reconcile pass against a small fake session layer:
// pool limits, promotion of a pool session, idle closing, the terminal slot's
// failure shared by the file slot, pane placement over the pool and what a capacity
// refusal teaches, and the cleanup of an ended session.
#include "ssh/limits.hpp"
#include "ssh/manager/pool_decisions.hpp"
#include "ssh/manager/reconcile.hpp"
#include "ssh/manager/session_cleanup.hpp"
#include "ssh/manager/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace pallex::ssh {
namespace {

using core::AppError;
using core::AppErrorCode;

// Sessions that exist only as names with a real channel capacity each.
struct FakeSessions {
  // Keyed by session id. Entries stay here after a session ends, so membership means the session
  // was once added, and an id in dead is what makes is_alive turn false.
  std::map<std::string, std::unique_ptr<ChannelCapacity>> capacity;
  std::set<std::string> dead;
  // Filled by interrupt_transfers, which gets the id. close_session gets just a pointer, null for
  // sessions built here, and records nothing.
  std::vector<std::string> closed_sessions;
  std::vector<std::string> closed_channels;
  std::map<std::string, ChannelPermit> channels;  // open pane channels hold their slot
  std::map<std::string, std::string> channel_session;
  std::deque<core::Result<BuiltSession>> next_builds;  // empty: a new session each time
  std::vector<BuildRequest> builds;
  // The server refuses a channel on a session already carrying this many.
  std::optional<std::uint64_t> server_max_channels;
  std::uint64_t transfers_per_session = 0;
  // Shared by session and channel ids, so no number is used twice: s1 and s2 may be followed by
  // ch3.
  int counter = 0;

  // The capacity is the full channel count, with no reserve taken off. Keeping a primary below it
  // is left to the code under test.
  std::string add_session(std::uint64_t cap = 8) {
    const std::string id = "s" + std::to_string(++counter);
    capacity[id] = std::make_unique<ChannelCapacity>(cap);
    return id;
  }

  // The lambdas work on this object through a captured pointer, so the fake must outlive the
  // layer. The coroutine lambdas also read that pointer through the lambda object itself, so the
  // layer must live until their tasks are done. A temporary layer is enough for pass, which blocks
  // until the reconcile has ended.
  SessionLayer layer() {
    SessionLayer l;
    l.is_alive = [this](const std::string& id) { return capacity.contains(id) && !dead.contains(id); };
    l.channels_in_use = [this](const HostConnectionState&, const std::string& id) -> std::uint64_t {
      // The contains check comes before the lookup because operator[] would insert a null entry
      // for an unknown id. That entry would be dereferenced here and would make is_alive report
      // the session as existing.
      return capacity.contains(id) ? capacity[id]->in_use() : 0;
    };
    l.try_permit = [this](const HostConnectionState&, const std::string& id) -> std::optional<ChannelPermit> {
      if (!capacity.contains(id)) return std::nullopt;
      return capacity[id]->try_acquire();
    };
    // Each attempt is recorded before its outcome is chosen, so a scripted failure counts in
    // builds as well. Scripted results are used up first, then every build succeeds with a new
    // session.
    l.build = [this](BuildRequest request) -> core::Task<core::Result<BuiltSession>> {
      builds.push_back(request);
      if (!next_builds.empty()) {
        auto r = std::move(next_builds.front());
        next_builds.pop_front();
        co_return r;
      }
      // The session pointer is null: the tests follow sessions by id alone.
      co_return BuiltSession{add_session(), nullptr};
    };
    l.close_session = [](std::shared_ptr<SshSession>) -> core::Task<void> { co_return; };
    // The permit arrives by value, so a refused open does not store it and the slot is not kept. A
    // successful open moves it into channels, where it holds the slot until close_channel erases
    // the entry.
    l.open_pane = [this](std::string session, ChannelPermit permit, PaneSpec) -> core::Task<core::Result<std::string>> {
      // in_use counts the slot in hand: the server sees one more channel.
      if (server_max_channels && capacity[session]->in_use() > *server_max_channels)
        co_return AppError(AppErrorCode::SshChannelCapacity, "open failed");
      const std::string id = "ch" + std::to_string(++counter);
      channels.emplace(id, std::move(permit));
      channel_session[id] = session;
      co_return id;
    };
    l.close_channel = [this](std::string id) -> core::Task<void> {
      closed_channels.push_back(id);
      // Erasing the entry destroys its permit. An id that was not opened here is still recorded
      // above, and the erase then does nothing.
      channels.erase(id);
      co_return;
    };
    l.exit_code = [](const std::string&) -> std::optional<std::int32_t> { return std::nullopt; };
    l.write = [](std::string, std::string) -> core::Task<core::Result<void>> { co_return core::Result<void>{}; };
    l.interrupt_transfers = [this](const std::string& id) {
      closed_sessions.push_back(id);
      return transfers_per_session;
    };
    return l;
  }
};

// Numbering from 100 keeps the ids at three digits, so text order matches number order. Counting
// from 0 would sort pane10 before pane2, and the tests that index snap.panes would look at the
// wrong pane.
WantedHostState wanted_host(std::size_t panes = 0) {
  HostProfile p;
  p.id = "h1";
  p.name = "Host one";
  WantedHostState w(p);
  for (std::size_t i = 0; i < panes; ++i) {
    PaneSpec spec;
    spec.id = "pane" + std::to_string(100 + i);  // map order = creation order
    w.panes[spec.id] = spec;
  }
  return w;
}

// Runs one reconcile to its end. The state carries over between calls, so a test can run several
// passes on it. The check is EXPECT because a fatal assertion cannot be used in a function that
// returns a value; after a failure the caller gets an empty snapshot.
connections::Snapshot pass(const WantedHostState& wanted, HostConnectionState& state, const SessionLayer& layer) {
  const PassScope scope(nullptr, wanted.generation);
  auto snapshot = core::block_on(reconcile_host_connection(scope, wanted, state, layer));
  EXPECT_TRUE(snapshot.has_value());
  return snapshot.value_or(connections::Snapshot{});
}

class ManagerDecisions : public ::testing::Test {
 protected:
  // The timing is global, so a test that shortens it would otherwise change the tests that run
  // after it.
  void SetUp() override { ssh_timing() = SshTiming{}; }
  FakeSessions fake;
};

TEST(PoolLimits, ClampTable) {
  struct Case {
    SshPoolConfig in, out;
  };
  for (const auto& c : {Case{{0, 0, 0}, {1, 1, 1}}, Case{{1000, 1000, 100000}, {256, 256, 3600}},
                        Case{{256, 256, 3600}, {256, 256, 3600}}, Case{{}, {8, 64, 60}}}) {
    EXPECT_EQ(clamp_pool_config(c.in), c.out) << c.in.channels_per_connection;
  }
}

TEST(PoolLimits, PrimaryKeepsAReserveOfTwo) {
  // The primary gets its limit less two but at least one: 8 gives 6, while 3, 2 and 1 all give 1.
  // Other sessions get the whole limit.
  for (auto [limit, primary, cap] : std::vector<std::tuple<int, bool, int>>{
           {8, true, 6}, {3, true, 1}, {2, true, 1}, {1, true, 1}, {4, true, 2}, {8, false, 8}, {1, false, 1}})
    EXPECT_EQ(pane_capacity(limit, primary), static_cast<std::uint64_t>(cap)) << limit << primary;
}

TEST(AuthFailure, PermanentOrTransient) {
  struct Case {
    AppError error;
    bool permanent;
  };
  // A specific code decides by itself, whatever the text says. For ErrorFallback the text decides,
  // and a timeout in it outweighs the words about authentication.
  const std::vector<Case> cases{
      {AppError(AppErrorCode::SshHostKeyRejected), true},
      {AppError(AppErrorCode::SshPasswordMissingInVault), true},
      {AppError(AppErrorCode::SshInvalidJumpChain, "too_long"), true},
      {AppError(AppErrorCode::ErrorFallback, "Authentication failed for admin"), true},
      {AppError(AppErrorCode::ErrorFallback, "cannot read private key: no such file"), true},
      {AppError(AppErrorCode::ErrorFallback, "authentication failed: timed out"), false},
      {AppError(AppErrorCode::ErrorFallback, "ssh transport closed"), false},
      {AppError(AppErrorCode::SshConnectFailedOrTimeout, "authentication failed"), false},  // the code says timeout
      {AppError(AppErrorCode::SshHostKeyConfirmationTimeout), false},
      {AppError(AppErrorCode::SshPoolExhausted), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auth_failure(c.error), c.permanent) << core::fmt_app_error(c.error);
}

TEST_F(ManagerDecisions, TheFileSlotSharesTheTerminalSlotsFailureInAPass) {
  // Both slots reach one endpoint: a rejected login is not tried twice, and a
  // server that never answers is not waited for twice.
  for (const auto& failure : {AppError(AppErrorCode::ErrorFallback, "Authentication failed"),
                              AppError(AppErrorCode::ErrorFallback, "ssh connect 127.0.0.1:22 timed out")}) {
    auto wanted = wanted_host();
    HostConnectionState state;
    fake.builds.clear();
    // Just one failure is scripted. A second attempt in the same pass would succeed and put the
    // file slot online, so the offline status below also shows that no retry took place.
    fake.next_builds.push_back(failure);
    auto snap = pass(wanted, state, fake.layer());
    EXPECT_EQ(fake.builds.size(), 1u) << "one attempt in the pass";
    ASSERT_EQ(snap.result.failures.size(), 1u);
    EXPECT_EQ(snap.result.failures[0].kind, "terminal");
    EXPECT_EQ(snap.result.failures[0].name, "Host one");
    EXPECT_EQ(snap.file.status, "offline");
    EXPECT_EQ(snap.file.error, failure);
    EXPECT_EQ(snap.terminal.error, failure);
    EXPECT_TRUE(snap.settled);
  }

  // With the terminal slot up, the file slot connects on its own.
  auto wanted = wanted_host();
  HostConnectionState state;
  fake.builds.clear();
  auto snap = pass(wanted, state, fake.layer());
  EXPECT_EQ(fake.builds.size(), 2u);
  EXPECT_EQ(snap.file.status, "online");
  EXPECT_EQ(snap.result.sftp_restored, 1u);
}

TEST_F(ManagerDecisions, ADeadPrimaryIsReplacedByTheLeastLoadedPoolSession) {
  auto wanted = wanted_host();
  wanted.file_wanted = false;
  HostConnectionState state;
  // Primary p, then q carrying 2 and r carrying 1 of 8.
  const auto p = fake.add_session(), q = fake.add_session(), r = fake.add_session();
  for (auto& id : {p, q, r}) {
    state.sessions[id] = nullptr;
    state.pool.push_back({id, std::nullopt, 8});
  }
  state.terminal_session_id = p;
  // These permits live until the end of the test, so the loads stay at 2 for q and 1 for r while
  // the pass chooses.
  auto q1 = fake.capacity[q]->try_acquire(), q2 = fake.capacity[q]->try_acquire(),
       r1 = fake.capacity[r]->try_acquire();
  state.running_forwards["fw"] = "id";
  state.remembered_ports["fw"] = 8022;
  wanted.forwards["fw"] = ForwardSpec{};

  fake.dead.insert(p);
  auto snap = pass(wanted, state, fake.layer());
  EXPECT_TRUE(fake.builds.empty()) << "no new connection";
  EXPECT_EQ(state.terminal_session_id, r);
  EXPECT_EQ(snap.terminal.session_id, r);
  EXPECT_EQ(snap.terminal.status, "online");
  EXPECT_TRUE(snap.automatic);
  EXPECT_TRUE(state.running_forwards.empty()) << "the forwards lived on the dead primary";
  EXPECT_EQ(state.remembered_ports.at("fw"), 8022) << "and come back on their ports";
  // With p removed the pool is q, r, so the promoted session is found at index 1: promotion does
  // not move it to the front.
  ASSERT_EQ(snap.terminal_pool.size(), 2u);
  EXPECT_EQ(snap.terminal_pool[1].session_id, r);
  EXPECT_TRUE(snap.terminal_pool[1].primary);
  EXPECT_EQ(snap.terminal_pool[1].active_channels, 1u);
}

TEST_F(ManagerDecisions, AnIdlePoolSessionClosesAfterItsScaledTimeout) {
  ssh_timing().idle_second = std::chrono::milliseconds(20);
  auto wanted = wanted_host();
  wanted.file_wanted = false;
  wanted.profile.ssh_pool.idle_timeout_seconds = 2;  // 40 ms here
  HostConnectionState state;
  const auto p = fake.add_session(), q = fake.add_session(), busy = fake.add_session();
  for (auto& id : {p, q, busy}) {
    state.sessions[id] = nullptr;
    state.pool.push_back({id, std::nullopt, 8});
  }
  state.terminal_session_id = p;
  auto held = fake.capacity[busy]->try_acquire();

  pass(wanted, state, fake.layer());
  EXPECT_EQ(state.pool.size(), 3u) << "the idle clock has just started";
  // 60 ms is past the 40 ms timeout for q, whose clock started in the first pass. The busy session
  // held a channel then, so its clock starts in the second pass and it survives that one.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  held->release();  // gets a fresh clock now
  pass(wanted, state, fake.layer());
  ASSERT_EQ(state.pool.size(), 2u);
  EXPECT_EQ(state.pool[0].session_id, p) << "the primary is never idle-closed";
  EXPECT_EQ(state.pool[1].session_id, busy);
  EXPECT_FALSE(state.sessions.contains(q));
  EXPECT_FALSE(state.automatic) << "idle closing is not a recovery";
}

TEST_F(ManagerDecisions, PanesFillThePrimaryLessItsReserveThenThePoolUntilExhausted) {
  auto wanted = wanted_host(16);
  wanted.file_wanted = false;
  wanted.profile.ssh_pool.max_connections = 2;
  HostConnectionState state;
  // The primary takes 8 - 2 = 6 panes and the second session 8, which makes 14. With
  // max_connections at 2 there is no third session, so the last two of the 16 fail, starting at
  // index 14.
  auto snap = pass(wanted, state, fake.layer());
  ASSERT_EQ(state.pool.size(), 2u);
  EXPECT_EQ(fake.capacity[state.pool[0].session_id]->in_use(), 6u);
  EXPECT_EQ(fake.capacity[state.pool[1].session_id]->in_use(), 8u);
  EXPECT_EQ(snap.result.terminal_restored, 14u);
  ASSERT_EQ(snap.result.failures.size(), 2u);
  for (const auto& f : snap.result.failures) EXPECT_EQ(f.error.code, AppErrorCode::SshPoolExhausted);
  EXPECT_EQ(snap.panes[14].status, "offline");
  EXPECT_EQ(snap.panes[14].error->code, AppErrorCode::SshPoolExhausted);

  // Panes no longer wanted leave the state and their channels close first.
  wanted.panes.erase("pane100");
  snap = pass(wanted, state, fake.layer());
  EXPECT_EQ(fake.closed_channels.size(), 1u);
  EXPECT_FALSE(state.panes.contains("pane100"));
}

TEST_F(ManagerDecisions, ACapacityRefusalLowersTheLearnedLimit) {
  auto wanted = wanted_host(5);
  wanted.file_wanted = false;
  wanted.profile.ssh_pool.channels_per_connection = 8;
  fake.server_max_channels = 3;
  HostConnectionState state;
  // The primary may take 6 panes by its configured limit, but the server refuses the fourth. The
  // three already open stay, the limit drops to 3, and the fourth and fifth go to a second
  // session: 3 + 2 = 5 restored.
  auto snap = pass(wanted, state, fake.layer());
  EXPECT_EQ(state.learned_channel_limit, 3u);
  for (const auto& e : state.pool) EXPECT_LE(e.channel_limit, 3u);
  // The message is evaluated only when the check fails, so at(0) is not reached on an empty list.
  EXPECT_TRUE(snap.result.failures.empty()) << core::fmt_app_error(snap.result.failures.at(0).error);
  EXPECT_EQ(snap.result.terminal_restored, 5u);
  EXPECT_EQ(state.pool.size(), 2u) << "the refused pane went to a new session";
}

TEST_F(ManagerDecisions, NoTerminalOwnerReportsPanesOfflineAndClosesNothing) {
  auto wanted = wanted_host(2);
  HostConnectionState state;
  pass(wanted, state, fake.layer());
  ASSERT_EQ(state.panes.size(), 2u);
  const auto sessions = state.sessions.size();
  // Set by hand, since the fake's exit_code never reports an exit.
  state.panes["pane100"].status = "exited";
  state.panes["pane100"].exit_code = 3;
  wanted.terminal_wanted = false;
  wanted.file_wanted = false;
  auto snap = pass(wanted, state, fake.layer());
  EXPECT_EQ(snap.terminal.status, "offline");
  EXPECT_FALSE(snap.terminal.error);
  EXPECT_EQ(snap.panes[0].status, "exited");
  EXPECT_EQ(snap.panes[0].exit_code, 3);
  EXPECT_EQ(snap.panes[1].status, "offline");
  EXPECT_FALSE(snap.panes[1].backend_id);
  EXPECT_TRUE(fake.closed_channels.empty());
  EXPECT_EQ(state.sessions.size(), sessions) << "the pass opens and closes no session";
}

TEST_F(ManagerDecisions, CleanupOfAnEndedSession) {
  auto layer = fake.layer();
  HostConnectionState state;
  const auto p = fake.add_session(), q = fake.add_session();
  for (auto& id : {p, q}) {
    state.sessions[id] = nullptr;
    state.pool.push_back({id, std::nullopt, 8});
  }
  state.terminal_session_id = p;
  state.running_forwards["fw"] = "id";
  state.remembered_ports["fw"] = 9000;
  // These channel ids were never opened in the fake; close_channel records them all the same,
  // which is enough to see which one the cleanup closes.
  state.panes["live"] = {"live", "chL", q, "online", std::nullopt, std::nullopt};
  state.panes["done"] = {"done", "chD", q, "exited", 0, std::nullopt};
  fake.transfers_per_session = 3;

  core::block_on(cleanup_ended_session(state, q, layer));
  EXPECT_EQ(state.transfers_interrupted, 3u);
  EXPECT_EQ(state.running_forwards.size(), 1u) << "another pool session leaves the forwards alone";
  EXPECT_EQ(state.pool.size(), 1u);
  EXPECT_EQ(fake.closed_channels, std::vector<std::string>{"chL"});
  EXPECT_TRUE(state.panes.contains("done")) << "an exited pane stays";
  EXPECT_FALSE(state.panes.contains("live"));

  // Now the primary ends: unlike q, it takes the terminal slot and the running forwards with it,
  // while the remembered port stays for a later restart.
  core::block_on(cleanup_ended_session(state, p, layer));
  EXPECT_FALSE(state.terminal_session_id);
  EXPECT_TRUE(state.running_forwards.empty());
  EXPECT_EQ(state.remembered_ports.at("fw"), 9000);
  EXPECT_TRUE(state.sessions.empty());
  // The count adds up over cleanups: 3 for q and 3 for p.
  EXPECT_EQ(state.transfers_interrupted, 6u);
}

}  // namespace
}  // namespace pallex::ssh
