// Forward records and their matching, the agent-forward leases and the exec
// stream handles: the parts that need no server.

#include "core/async/timeout.hpp"
#include "ssh/agent_forward/agent_forward_state.hpp"
#include "ssh/exec_stream/exec_stream_registry.hpp"
#include "ssh/forwards/forward_entry.hpp"
#include "ssh/forwards/loopback_host.hpp"

#include <gtest/gtest.h>

namespace pallex::ssh {
namespace {

using namespace std::chrono_literals;

// Checks in-memory bookkeeping by calling it directly, with small coroutines run through block_on
// where an operation is asynchronous. Host normalisation comes first because forward matching
// compares addresses in that form. The entry helper then builds the records for the matching and
// session-close tests. The forward registry is shared by the whole process, so a test that fills
// it has to empty it again. The last two tests follow a lease count and a write queue through
// their life, where the order of the steps is what is tested.
TEST(LoopbackHost, NormalisesEveryLoopbackSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Localhost", "127.0.0.1"}, {"LOCALHOST ", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"},
      {"127.0.0.0", "127.0.0.1"},   {"127.0.0.1", "127.0.0.1"},  {"::", "::1"},
      {" ::1\t", "::1"},            {"Example.ORG ", "example.org"}, {"127.0.0.2", "127.0.0.2"},
      {"   ", ""},                  {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_loopback_host(in), out) << '"' << in << '"';
}

// Builds a record as if the server had granted the requested port. The bind host is stored as
// written, not normalised, and the destination is the same throughout because nothing here
// connects to it.
ForwardEntryPtr entry(std::string id, ForwardKind kind, std::string bind_host, std::uint16_t port,
                      std::string session = "s1") {
  auto e = std::make_shared<ForwardEntry>();
  e->id = std::move(id);
  e->session_id = std::move(session);
  e->spec = ForwardSpec{kind, bind_host, port, "127.0.0.1", 9};
  e->actual_port = port;
  return e;
}

TEST(RemoteForwards, MatchesExactKeyThenTheOnlyRemoteForwardOnThePort) {
  RemoteForwards map;
  map.insert(entry("r-local", ForwardKind::Remote, "localhost", 2200));
  map.insert(entry("r-any", ForwardKind::Remote, "0.0.0.0 ", 2300));  // normalises to 127.0.0.1 as well
  // Two remote forwards share port 2400, so the port alone can't decide between them and only an
  // exact address matches.
  map.insert(entry("r-a", ForwardKind::Remote, "10.0.0.1", 2400));
  map.insert(entry("r-b", ForwardKind::Remote, "10.0.0.2", 2400));
  map.insert(entry("l-only", ForwardKind::Local, "127.0.0.1", 2500));
  map.insert(entry("d-only", ForwardKind::Dynamic, "::1", 2600));
  // The lookup of ::1 on 2700 hits this local record's exact key. It must be passed over, which
  // leaves r-shadowed as the only remote forward on that port.
  map.insert(entry("l-shadow", ForwardKind::Local, "::1", 2700));
  map.insert(entry("r-shadowed", ForwardKind::Remote, "10.1.1.1", 2700));

  // The port is 32 bits wide so that a case can go past 65535: 2200 + 65536 is 67736, which would
  // turn into 2200 and wrongly find r-local if it were cut to 16 bits.
  struct Case {
    const char* address;
    std::uint32_t port;
    const char* want;  // nullptr: rejected
  };
  const Case cases[] = {
      {"127.0.0.1", 2200, "r-local"},
      {"LOCALHOST ", 2200, "r-local"},
      {"::", 2300, "r-any"},                 // another address, one remote forward on the port
      {"10.0.0.1", 2400, "r-a"},             // exact key among two on one port
      {"10.0.0.3", 2400, nullptr},           // two candidates: no guess
      {"127.0.0.1", 2500, nullptr},          // a local forward's key never takes a server's connection
      {"::1", 2600, nullptr},                // nor a dynamic one's
      {"::1", 2700, "r-shadowed"},           // a local exact key falls back to the remote one on the port
      {"127.0.0.1", 2999, nullptr},          // no forward there
      {"127.0.0.1", 2200 + 65536, nullptr},  // not a port
  };
  for (const auto& c : cases) {
    auto got = map.match_forwarded_tcpip(c.address, c.port);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.address << ":" << c.port << " matched " << (got ? got->id : "");
    } else {
      // Fatal, because the next line dereferences the result.
      ASSERT_NE(got, nullptr) << c.address << ":" << c.port;
      EXPECT_EQ(got->id, c.want) << c.address << ":" << c.port;
    }
  }
  EXPECT_EQ(RemoteForwards{}.match_forwarded_tcpip("127.0.0.1", 22), nullptr);
}

TEST(ForwardRegistry, SessionCloseStopsItsForwardsAndCancelsOnlyRemoteOnesWithTheActualPort) {
  RemoteForwards session_map;
  auto remote = entry("fwd-r", ForwardKind::Remote, "LocalHost", 0, "close-me");
  // Set before the record is inserted below, so the registry and the session map both receive it
  // with its final port.
  remote->actual_port = 41234;  // asked for 0, the server chose
  auto local = entry("fwd-l", ForwardKind::Local, "127.0.0.1", 8080, "close-me");
  auto other = entry("fwd-o", ForwardKind::Remote, "127.0.0.1", 9090, "keep-me");
  // The session map also gets the record of "keep-me", so the stop has to select by session id and
  // can't simply clear the map.
  for (const auto& e : {remote, local, other}) {
    forward_registry().insert_or_replace(e->id, e);
    session_map.insert(e);
  }

  std::vector<std::pair<std::string, std::uint16_t>> cancelled;
  // Stands in for the request to the server and notes its arguments. The lambda is a named local
  // because a coroutine lambda's captures live in the lambda object, which must outlast the
  // running task.
  auto cancel = [&](std::string host, std::uint16_t port) -> core::Task<void> {
    cancelled.emplace_back(std::move(host), port);
    co_return;
  };
  auto stop = [&]() -> core::Task<bool> {
    co_await stop_session_forwards("close-me", session_map, cancel);
    co_return true;
  };
  ASSERT_TRUE(core::block_on(stop()));

  // One call is expected: the local forward causes none, and the remote one passes its host as
  // first spelled with port 41234 instead of the requested 0.
  EXPECT_EQ(cancelled, (std::vector<std::pair<std::string, std::uint16_t>>{{"LocalHost", 41234}}));
  EXPECT_TRUE(remote->stop_flag->load());
  EXPECT_TRUE(local->stop_flag->load());
  EXPECT_TRUE(remote->stop_signal->try_take());
  EXPECT_FALSE(other->stop_flag->load());
  EXPECT_FALSE(forward_registry().contains("fwd-r"));
  EXPECT_FALSE(forward_registry().contains("fwd-l"));
  EXPECT_EQ(forward_registry().get("fwd-o"), other);
  EXPECT_EQ(session_map.match_forwarded_tcpip("127.0.0.1", 41234), nullptr);
  EXPECT_EQ(session_map.match_forwarded_tcpip("127.0.0.1", 9090), other);
  // The registry outlives this test, so the record that survived the stop is taken out by hand.
  forward_registry().remove("fwd-o");
}

TEST(AgentForwardState, EpochMovesOnOnlyWhenTheLastLeaseGoes) {
  auto watch = new_agent_forward_watch();
  // Subscribed before the first grant, so the changes made below are news to this receiver.
  auto rx = watch->subscribe();
  EXPECT_EQ(watch->borrow(), (AgentForwardState{0, 0}));
  {
    auto a = grant_agent_forward(watch);
    auto b = grant_agent_forward(watch);
    EXPECT_EQ(watch->borrow(), (AgentForwardState{2, 0}));
    AgentForwardLease moved = std::move(a);  // a move holds one lease, not two
    EXPECT_EQ(watch->borrow(), (AgentForwardState{2, 0}));
    b = AgentForwardLease{};  // releasing one of two keeps the period
    EXPECT_EQ(watch->borrow(), (AgentForwardState{1, 0}));
  }
  // The state reads as lease count, then epoch. At the end of the block only the moved lease still
  // holds anything, since b was emptied and a was moved from. That single release takes {1, 0} to
  // {0, 1}.
  EXPECT_EQ(watch->borrow(), (AgentForwardState{0, 1}));
  // A timeout yields no value, which value_or turns into a failed check instead of a hang.
  EXPECT_TRUE(core::block_on(core::async::with_timeout(rx.changed(), 1s)).value_or(false));
  {
    // A new grant raises the count but keeps epoch 1; its release then moves the state to {0, 2}.
    auto c = grant_agent_forward(watch);
    EXPECT_EQ(watch->borrow(), (AgentForwardState{1, 1}));
  }
  EXPECT_EQ(watch->borrow(), (AgentForwardState{0, 2}));
  release_agent_forward_lease(*watch);  // a stray release never goes below zero
  EXPECT_EQ(watch->borrow(), (AgentForwardState{0, 2}));
}

TEST(ExecStreamHandle, KillDropsQueuedWritesAndWakesTheReaderAtOnce) {
  auto queue = std::make_shared<ExecStreamQueue>(4);
  auto handle = std::make_shared<ExecStreamHandle>(queue);
  auto [tx, rx] = core::async::make_oneshot<core::Result<void>>();
  // The write owns the sending half of the oneshot, so whoever holds rx learns what became of it.
  ASSERT_TRUE(queue->try_send(ExecStreamWrite{"before kill", std::move(tx)}));

  EXPECT_TRUE(handle->kill());
  EXPECT_TRUE(handle->killed());
  EXPECT_NE(handle->sender(), nullptr);  // still running until the reader ends it
  EXPECT_FALSE(queue->try_send(ExecStreamWrite{"after kill", core::async::make_oneshot<core::Result<void>>().first}));
  EXPECT_FALSE(queue->try_receive().has_value());
  // Dropping the queued write destroys its sender without a result. The receiver sees
  // SenderDropped, so code waiting for that write isn't left waiting.
  auto dropped = [&]() -> core::Task<bool> { co_return (co_await rx.receive_status()).first == core::async::OneshotStatus::SenderDropped; };
  EXPECT_TRUE(core::block_on(dropped()));
  // The wait starts after the kill, so this also shows that a kill is remembered for a reader that
  // arrives late.
  auto woken = [&]() -> core::Task<bool> {
    co_return co_await core::async::with_timeout(handle->wait_killed(), 1s);
  };
  EXPECT_TRUE(core::block_on(woken()));

  // Ending is a separate step after the kill: only now does the handle give up its sender.
  handle->end();
  EXPECT_EQ(handle->sender(), nullptr);
  EXPECT_FALSE(handle->kill());  // an ended stream is not killed again
}

}  // namespace
}  // namespace pallex::ssh
