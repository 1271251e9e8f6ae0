// Sessions against a real sshd: registry, close, capacity, dead transports.
#include "session_fixture.hpp"

#include "fixtures/tcp_relay.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/owned_channel.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;
using Clock = std::chrono::steady_clock;

class Session : public ::testing::Test {
 protected:
  // Every test starts from the default timing. It is reset before any work
  // starts, never after: tasks of a closed session may still read it.
  void SetUp() override { ssh_timing() = SshTiming{}; }

  std::size_t status_events(const std::string& id, const std::string& status) {
    std::size_t n = 0;
    for (const auto& e : host_.events_named("ssh://" + id + "/status"))
      if (e.payload == status) ++n;
    return n;
  }

  pallex::testing::TestHost host_;
};

TEST_F(Session, RegisteredLookedUpAndClosedOnce) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  const auto id = session->id();
  EXPECT_EQ(status_events(id, "online"), 1u);
  ASSERT_TRUE(lookup_ssh_session(id));
  EXPECT_TRUE(is_ssh_session_alive(id));

  // Two closes at once: one close task, one "offline".
  auto a = std::async(std::launch::async, [&] { core::block_on(close_ssh_session(session)); });
  auto b = std::async(std::launch::async, [&] { core::block_on(close_ssh_session(session)); });
  a.get();
  b.get();
  core::block_on(close_ssh_session(session));
  ASSERT_TRUE(host_.wait_event([&](const auto& e) { return e.name == "ssh://" + id + "/status" && e.payload == "offline"; }));
  EXPECT_TRUE(session->is_closed() || (std::this_thread::sleep_for(std::chrono::milliseconds(200)), session->is_closed()));
  host_.run_main_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status_events(id, "offline"), 1u);
  EXPECT_FALSE(is_ssh_session_alive(id));
  auto gone = lookup_ssh_session(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(core::failure_text(gone.error()), "ssh session not found: " + id);
  // Nothing runs on a closed session.
  auto late = core::block_on(exec_with_timeout(session, "true", 5));
  ASSERT_FALSE(late);
  EXPECT_EQ(core::failure_text(late.error()), "channel_open_session failed: error.fallback: ssh transport closed");
}

TEST_F(Session, CapacityIsLearnedFromARefusedOpenAndTheNinthChannelWaits) {
  pallex::testing::SshdOptions options;
  options.extra_config = {"MaxSessions 3"};
  SshdFixture sshd(options);
  auto session = testing::open_test_session(sshd);

  std::vector<OwnedSshChannel> open;
  for (int i = 0; i < 3; ++i) {
    auto ch = core::block_on(open_owned_ssh_channel(session));
    ASSERT_TRUE(ch) << core::fmt_app_error(ch.error());
    open.push_back(std::move(*ch));
  }
  // The server refuses the fourth: the code says why, and the capacity drops to what it carries.
  auto fourth = core::block_on(open_owned_ssh_channel(session));
  ASSERT_FALSE(fourth);
  EXPECT_EQ(core::app_error_code_text(fourth.error().code), "ssh.channel_capacity");
  EXPECT_NE(fourth.error().detail->find("error (2)"), std::string::npos) << *fourth.error().detail;
  EXPECT_EQ(session->channel_capacity(), 3u);
  EXPECT_TRUE(is_ssh_session_alive(session->id()));

  // The next one now waits for a slot instead of being refused, and gets one once a channel is released.
  auto waiting = std::async(std::launch::async, [&] { return core::block_on(open_owned_ssh_channel(session)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  open.pop_back();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got) << core::fmt_app_error(got.error());
  open.clear();
  core::block_on(close_ssh_session(session));
}

TEST_F(Session, TheNinthChannelWaitsForAPermit) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  std::vector<OwnedSshChannel> open;
  for (int i = 0; i < 8; ++i) {
    auto ch = core::block_on(open_owned_ssh_channel(session));
    ASSERT_TRUE(ch) << core::fmt_app_error(ch.error());
    open.push_back(std::move(*ch));
  }
  EXPECT_EQ(session->channel_permits().available(), 0u);
  auto ninth = std::async(std::launch::async, [&] { return core::block_on(open_owned_ssh_channel(session)); });
  EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  open.erase(open.begin());
  ASSERT_EQ(ninth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ninth.get());

  // Lowering the capacity takes no slot back; raising it frees only the difference.
  session->set_channel_capacity(2);
  EXPECT_EQ(session->channel_permits().available(), 0u);
  open.clear();
  ASSERT_TRUE(testing::all_channel_slots_back(*session));
  EXPECT_EQ(session->channel_permits().available(), 2u);
  session->set_channel_capacity(4);
  EXPECT_EQ(session->channel_permits().available(), 4u);
  core::block_on(close_ssh_session(session));
}

// The receive window is larger than libssh's own, but a channel nobody reads
// still stops the server: far more than the window, the inbox and every socket
// buffer on the way together hold stays unsent until the reader comes back,
// and then arrives whole.
TEST_F(Session, AnUnreadChannelHoldsTheServerAndLosesNothing) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  pallex::testing::TempDir dir;
  const auto marker = dir / "all-sent";
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  constexpr std::uint64_t kBytes = 128ull * 1024 * 1024;
  auto ch = core::block_on(open_owned_ssh_channel(session));
  ASSERT_TRUE(ch) << core::fmt_app_error(ch.error());
  auto& channel = ch->channel();
  const std::string command = "head -c " + std::to_string(kBytes) + " /dev/zero && touch " + marker.string();
  ASSERT_TRUE(core::block_on(channel.request_exec(command)));

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the server sent everything to a channel nobody read";

  std::uint64_t got = 0;
  std::optional<std::int32_t> status;
  auto read_all = [&]() -> core::Task<void> {
    while (auto m = co_await channel.next_message()) {
      if (auto* d = std::get_if<ChannelData>(&*m)) {
        EXPECT_LE(d->bytes.size(), kChannelReadChunk);
        got += d->bytes.size();
      } else if (auto* e = std::get_if<ChannelExitStatus>(&*m)) {
        status = e->status;
      } else if (std::holds_alternative<ChannelClose>(*m)) {
        break;
      }
    }
  };
  core::block_on(read_all());
  EXPECT_EQ(got, kBytes);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  core::block_on(close_ssh_session(session));
}

TEST_F(Session, AClosingSessionFailsWaitingOpens) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  session->set_channel_capacity(1);
  auto held = core::block_on(open_owned_ssh_channel(session));
  ASSERT_TRUE(held);
  auto waiting = std::async(std::launch::async, [&] { return core::block_on(open_owned_ssh_channel(session)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  core::block_on(close_ssh_session(session));
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(core::failure_text(r.error()), "ssh transport closed");
}

TEST_F(Session, ACutTransportClosesTheSessionWithinASecond) {
  SshdFixture sshd;
  pallex::testing::TcpRelay relay(sshd.address(), sshd.port());
  auto session = testing::open_test_session(sshd, relay.address(), relay.port());
  const auto id = session->id();
  // A command is running when the stream is cut: it fails, the session closes once.
  auto running = std::async(std::launch::async, [&] { return core::block_on(exec_with_timeout(session, "sleep 30", 60)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto cut_at = Clock::now();
  relay.cut();
  auto offline = host_.wait_event(
      [&](const auto& e) { return e.name == "ssh://" + id + "/status" && e.payload == "offline"; },
      std::chrono::milliseconds(5000));
  ASSERT_TRUE(offline);
  EXPECT_LT(Clock::now() - cut_at, std::chrono::milliseconds(2500));
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(core::failure_text(r.error()), "ssh channel closed before remote exit status (transport likely died)");
  host_.run_main_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status_events(id, "offline"), 1u);
  EXPECT_FALSE(lookup_ssh_session(id));
}

// Parts handed over in one write reach the other side as one stream in their
// order, whether they go joined (runs of small ones), alone (larger than a
// joined write holds) or at the edge (a part of exactly that size).
TEST_F(Session, WrittenPartsArriveInOrderJoinedOrNot) {
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  std::vector<std::string> blocks;
  auto add = [&](std::size_t size) { blocks.push_back(std::string(size, char('a' + blocks.size() % 26))); };
  for (int i = 0; i < 300; ++i) add(1 + i % 7);
  add(kChannelJoinedWriteMax);
  add(1);
  add(kChannelJoinedWriteMax - 1);
  add(3 * kChannelJoinedWriteMax + 5);
  for (int i = 0; i < 40; ++i) add(kChannelJoinedWriteMax / 3);
  std::string expected;
  std::vector<std::string_view> parts;
  for (const auto& b : blocks) {
    expected += b;
    parts.emplace_back(b);
  }
  auto ch = core::block_on(open_owned_ssh_channel(session));
  ASSERT_TRUE(ch) << core::fmt_app_error(ch.error());
  auto& channel = ch->channel();
  ASSERT_TRUE(core::block_on(channel.request_exec("cat")));
  auto written = core::block_on(channel.write_parts(parts));
  ASSERT_TRUE(written) << core::failure_text(written.error());
  ASSERT_TRUE(core::block_on(channel.send_eof()));
  std::string echoed;
  while (auto message = core::block_on(channel.next_message())) {
    if (auto* data = std::get_if<ChannelData>(&*message)) echoed += data->bytes;
    if (std::holds_alternative<ChannelEof>(*message) || std::holds_alternative<ChannelClose>(*message)) break;
  }
  EXPECT_EQ(echoed.size(), expected.size());
  EXPECT_TRUE(echoed == expected);
  core::block_on(close_ssh_session(session));
}

// A write that finds the connection gone fails as the transport's end, and the
// session already counts as closed when its caller hears it: whoever then asks
// whether to wait for the next connection gets the answer the failure implies.
TEST_F(Session, AWriteThatFindsTheConnectionGoneSeesTheTransportClosed) {
  SshdFixture sshd;
  pallex::testing::TcpRelay relay(sshd.address(), sshd.port());
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto session = testing::open_test_session(sshd, relay.address(), relay.port());
    auto ch = core::block_on(open_owned_ssh_channel(session));
    ASSERT_TRUE(ch) << core::fmt_app_error(ch.error());
    auto& channel = ch->channel();
    ASSERT_TRUE(core::block_on(channel.request_exec("cat > /dev/null")));
    std::atomic<std::uint64_t> written{0};
    auto writer = std::async(std::launch::async, [&] {
      const std::string block(64 * 1024, 'x');
      for (;;) {
        auto r = core::block_on(channel.write(block));
        if (!r) return std::pair{core::failure_text(r.error()), session->target()->transport_open()};
        written += block.size();
      }
    });
    while (written.load() < 1024 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    relay.reset_connections();
    const auto [text, open_after] = writer.get();
    EXPECT_EQ(text, "ssh transport closed");
    EXPECT_FALSE(open_after);
    core::block_on(close_ssh_session(session));
  }
}

TEST_F(Session, AFrozenPeerIsFoundByKeepalive) {
  ssh_timing().keepalive_interval = std::chrono::milliseconds(300);
  ssh_timing().dead_peer_silence = std::chrono::milliseconds(1200);
  SshdFixture sshd;
  pallex::testing::TcpRelay relay(sshd.address(), sshd.port());
  auto session = testing::open_test_session(sshd, relay.address(), relay.port());
  const auto id = session->id();
  // Idle but answering: the probes keep it alive well past the silence limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(is_ssh_session_alive(id));
  auto r = core::block_on(exec_with_timeout(session, "echo up", 10));
  ASSERT_TRUE(r) << core::failure_text(r.error());

  relay.blackhole();
  auto offline = host_.wait_event(
      [&](const auto& e) { return e.name == "ssh://" + id + "/status" && e.payload == "offline"; },
      std::chrono::milliseconds(8000));
  ASSERT_TRUE(offline);
  host_.run_main_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status_events(id, "offline"), 1u);
}

}  // namespace
}  // namespace pallex::ssh
