// Channels the server opens back to us, and exec streams, against a real sshd:
// remote forwards bridged to local TCP servers, the local ssh-agent forwarded
// to the server, and exec streams driven through the page commands.

#include "fixtures/ssh_agent.hpp"
#include "local_tcp_peer.hpp"
#include "session_fixture.hpp"
#include "ssh/forwards/forward_entry.hpp"
#include "ssh/incoming_channels.hpp"
#include "ssh/session/owned_channel.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdlib.h>
#include <thread>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;
using testing::connect_loopback;
using testing::LocalTcpServer;
using testing::read_to_end;
using testing::send_all;
using namespace std::chrono_literals;

class RemoteForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_incoming_channel_hooks();
    session_ = testing::open_test_session(sshd_);
  }
  void TearDown() override { core::block_on(close_ssh_session(session_)); }

  // Asks the server to listen on (bind_host, bind_port); registers the forward to `target_port` unless told not to.
  std::uint16_t remote_forward(const std::string& bind_host, std::uint16_t target_port, bool registered = true,
                               std::uint16_t bind_port = 0) {
    auto bound = core::block_on(session_->target()->request_remote_forward(bind_host, bind_port));
    if (!bound) throw std::runtime_error(core::fmt_app_error(bound.error()));
    if (!registered) return *bound;
    auto entry = std::make_shared<ForwardEntry>();
    entry->id = "fwd-" + std::to_string(*bound);
    entry->session_id = session_->id();
    entry->spec = ForwardSpec{ForwardKind::Remote, bind_host, bind_port, "127.0.0.1", target_port};
    entry->actual_port = *bound;
    forward_registry().insert_or_replace(entry->id, entry);
    session_->remote_forwards().insert(entry);
    return *bound;
  }

  pallex::testing::TestHost host_;
  SshdFixture sshd_;
  std::shared_ptr<SshSession> session_;
};

// A port free on both 127.0.0.1 and ::1 just now. sshd binds "localhost" on
// each of its addresses with one port and keeps the forward if any of them
// took it: with port 0, 127.0.0.1 could already belong to another test's peer.
std::uint16_t port_free_on_both_loopbacks() {
  for (;;) {
    const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a4;
    std::uint16_t port = 0;
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0 &&
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len) == 0) {
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      a6.sin6_port = a4.sin_port;
      // A machine without IPv6 loopback has only the first to offer.
      if (v6 < 0 || ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 || errno == EADDRNOTAVAIL)
        port = ntohs(a4.sin_port);
    }
    ::close(v4);
    if (v6 >= 0) ::close(v6);
    if (port != 0) return port;
  }
}

TEST_F(RemoteForwardTest, ConnectionsAtTheServerReachTheLocalTargetBothWays) {
  LocalTcpServer echo(testing::serve_echo);
  // Bound as "localhost": the server reports the address as it likes, the key is normalised.
  const auto port = remote_forward("localhost", echo.port(), true, port_free_on_both_loopbacks());
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::async(std::launch::async, [port, i] {
      const int fd = connect_loopback(port);
      const std::string payload(20000 + i, static_cast<char>('a' + i));  // several 8 KiB reads
      send_all(fd, payload);
      ::shutdown(fd, SHUT_WR);
      std::string back = read_to_end(fd);
      ::close(fd);
      return back == payload ? std::string("ok") : "got " + std::to_string(back.size()) + " bytes";
    }));
  }
  for (auto& c : clients) EXPECT_EQ(c.get(), "ok");
  EXPECT_EQ(echo.accepted(), 4);
}

TEST_F(RemoteForwardTest, EachDirectionEndsOnItsOwn) {
  // The local target says hello and ends its sending side first, then still reads.
  std::promise<std::string> received;
  LocalTcpServer target([&](int fd) {
    send_all(fd, "hello");
    ::shutdown(fd, SHUT_WR);
    received.set_value(read_to_end(fd));
  });
  const int fd = connect_loopback(remote_forward("127.0.0.1", target.port()));
  EXPECT_EQ(read_to_end(fd), "hello");  // end of data came through the channel
  send_all(fd, "late data");            // and the other direction still runs
  ::shutdown(fd, SHUT_WR);
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "late data");
  ::close(fd);
}

TEST_F(RemoteForwardTest, UnknownForwardsAreRefusedAndADownTargetClosesTheConnection) {
  LocalTcpServer echo(testing::serve_echo);
  // The server listens, but the session never registered this forward: it chooses no target of ours.
  const int stray = connect_loopback(remote_forward("127.0.0.1", echo.port(), /*registered=*/false));
  EXPECT_EQ(read_to_end(stray), "");
  ::close(stray);
  EXPECT_EQ(echo.accepted(), 0);

  // A target that refuses: the connection is accepted, then closed, and the reason is logged.
  std::uint16_t down_port;
  { LocalTcpServer gone([](int) {}); down_port = gone.port(); }
  ::testing::internal::CaptureStderr();
  const int fd = connect_loopback(remote_forward("127.0.0.1", down_port));
  send_all(fd, "anyone?");
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("forwarded-tcpip proxy ended: connect 127.0.0.1:" + std::to_string(down_port) + " failed: "),
            std::string::npos)
      << log;
}

// ---- agent forwarding ----

struct CommandOutput {
  std::string out;
  std::optional<std::int32_t> status;
};

// A session that forwards a private ssh-agent holding one key ("forwarded-key").
class AgentForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    install_incoming_channel_hooks();
    agent_.add(pallex::testing::make_key_pair(keys_.path(), "forwarded", "ed25519", "", {"-C", "forwarded-key"}));
    ::setenv("SSH_AUTH_SOCK", agent_.socket_path().c_str(), 1);
    session_ = testing::open_test_session(sshd_, SessionOptions{true});
  }
  void TearDown() override {
    core::block_on(close_ssh_session(session_));
    ::unsetenv("SSH_AUTH_SOCK");
  }

  // Runs `command` on a fresh channel that asked for agent forwarding; `grant`
  // is what the connection code does when the server says yes.
  CommandOutput run_with_agent(const std::string& command, bool grant) {
    auto run = [&]() -> core::Task<CommandOutput> {
      auto owned = co_await open_owned_ssh_channel(session_);
      if (!owned) throw std::runtime_error(core::fmt_app_error(owned.error()));
      auto requested = co_await owned->channel().request_auth_agent();
      if (!requested) throw std::runtime_error(core::fmt_app_error(requested.error()));
      AgentForwardLease lease;
      if (grant) lease = grant_agent_forward(session_->agent_forward());
      auto exec = co_await owned->channel().request_exec(command);
      if (!exec) throw std::runtime_error(core::fmt_app_error(exec.error()));
      CommandOutput result;
      while (auto m = co_await owned->channel().next_message()) {
        if (auto* d = std::get_if<ChannelData>(&*m)) result.out += d->bytes;
        if (auto* s = std::get_if<ChannelExitStatus>(&*m)) result.status = s->status;
        if (std::holds_alternative<ChannelClose>(*m)) break;
      }
      co_return result;
    };
    return core::block_on(run());
  }

  // Waits (up to a few seconds) until every agent bridge has given its permit back.
  bool all_bridge_permits_back() {
    for (int i = 0; i < 250; ++i) {
      if (session_->agent_bridge_permits().available_permits() == kAgentBridgesPerConnection) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  pallex::testing::SshAgentFixture agent_;
  pallex::testing::TempDir keys_;
  SshdFixture sshd_;
  std::shared_ptr<SshSession> session_;
};

TEST_F(AgentForwarding, TheServerSeesTheLocalAgentsKeysOnlyWhileAChannelHoldsAGrant) {
  auto granted = run_with_agent("ssh-add -l", true);
  EXPECT_EQ(granted.status, 0) << granted.out;
  EXPECT_NE(granted.out.find("forwarded-key"), std::string::npos) << granted.out;

  // The grant ended with its channel: the next agent channel is refused.
  EXPECT_EQ(session_->agent_forward()->borrow(), (AgentForwardState{0, 1}));
  auto refused = run_with_agent("ssh-add -l", false);
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out.find("forwarded-key"), std::string::npos) << refused.out;

  // The bridges have ended and given their permits back.
  EXPECT_TRUE(all_bridge_permits_back());
}

TEST_F(AgentForwarding, AtMostSixteenBridgesAtOnceAndABurstBeyondIsRefusedNotQueued) {
  // Twenty agent clients on the server hold their connections open at once and
  // each asks for the key list: sixteen are answered by the local agent, the
  // rest see their connection closed at once (a queued one would time out).
  const std::string clients = R"(python3 - <<'EOF'
import os, socket
def reply_type(s):
    head = b''
    while len(head) < 5:
        part = s.recv(5 - len(head))
        if not part:
            return 'closed'
        head += part
    return 'answered' if head[4] == 12 else 'other'
conns = []
for _ in range(20):
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.environ['SSH_AUTH_SOCK'])
    s.settimeout(10)
    conns.append(s)
seen = {'answered': 0, 'closed': 0, 'other': 0, 'timeout': 0}
for s in conns:
    try:
        s.sendall(b'\0\0\0\1\x0b')
        seen[reply_type(s)] += 1
    except socket.timeout:
        seen['timeout'] += 1
    except OSError:
        seen['closed'] += 1
print('answered=%(answered)d closed=%(closed)d other=%(other)d timeout=%(timeout)d' % seen)
EOF)";
  auto burst = run_with_agent(clients, true);
  EXPECT_EQ(burst.status, 0) << burst.out;
  EXPECT_EQ(burst.out, "answered=16 closed=4 other=0 timeout=0\n");

  // Every permit came back: a later agent client is served again.
  EXPECT_TRUE(all_bridge_permits_back());
  auto again = run_with_agent("ssh-add -l", true);
  EXPECT_NE(again.out.find("forwarded-key"), std::string::npos) << again.out;
}

// ---- exec streams ----

class ExecStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = testing::open_test_session(sshd_); }
  void TearDown() override { core::block_on(close_ssh_session(session_)); }

  std::string start(const std::string& command) {
    return host_.ok("ssh_exec_stream", {{"sessionId", session_->id()}, {"command", command}}).get<std::string>();
  }
  core::Json exit_of(const std::string& id) {
    auto e = host_.wait_event_named("sshch://" + id + "/exit", 10s);
    return e ? e->payload : core::Json("no exit event");
  }
  std::vector<core::Json> chunks_of(const std::string& id) {
    std::vector<core::Json> out;
    for (auto& e : host_.events_named("sshch://" + id + "/chunk")) out.push_back(e.payload);
    return out;
  }

  pallex::testing::TestHost host_;
  SshdFixture sshd_;
  std::shared_ptr<SshSession> session_;
};

TEST_F(ExecStreamTest, InputReachesTheCommandAndItsOutputComesBackUntilKilled) {
  const std::string id = start("cat");
  EXPECT_EQ(id.rfind("exec-", 0), 0u);
  EXPECT_EQ(host_.ok("ssh_exec_stream_write", {{"streamId", id}, {"data", "héllo\n"}}), core::Json(nullptr));
  EXPECT_EQ(host_.ok("ssh_exec_stream_write", {{"streamId", id}, {"data", ""}}), core::Json(nullptr));
  auto chunk = host_.wait_event_named("sshch://" + id + "/chunk", 10s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->payload, (core::Json{{"seq", 0}, {"data", "héllo\n"}, {"stream", "stdout"}}));

  EXPECT_EQ(host_.ok("ssh_exec_stream_kill", {{"streamId", id}}), core::Json(nullptr));
  EXPECT_EQ(exit_of(id), (core::Json{{"code", nullptr}, {"error", "killed"}}));
  EXPECT_EQ(host_.ok("ssh_exec_stream_kill", {{"streamId", id}}), core::Json(nullptr));  // twice is fine
  auto late = host_.invoke("ssh_exec_stream_write", {{"streamId", id}, {"data", "x"}});
  EXPECT_EQ(late.value.value("detail", ""), "ssh exec stream not found: " + id);
  EXPECT_EQ(host_.events_named("sshch://" + id + "/exit").size(), 1u);
  EXPECT_TRUE(testing::all_channel_slots_back(*session_));
}

TEST_F(ExecStreamTest, SplitCharactersArriveWholeAndBothStreamsShareOneCounter) {
  // "€" is E2 82 AC: split across two writes; FF is invalid; a lone E2 at the end is incomplete.
  const std::string id = start(
      "printf '\\342\\202'; sleep 0.3; printf '\\254\\377'; sleep 0.3; printf 'err' >&2; sleep 0.3; "
      "printf '\\342'; exit 3");
  EXPECT_EQ(exit_of(id), (core::Json{{"code", 3}, {"error", nullptr}}));
  const auto chunks = chunks_of(id);
  ASSERT_EQ(chunks.size(), 3u) << core::Json(chunks).dump();
  EXPECT_EQ(chunks[0], (core::Json{{"seq", 0}, {"data", "€\xEF\xBF\xBD"}, {"stream", "stdout"}}));
  EXPECT_EQ(chunks[1], (core::Json{{"seq", 1}, {"data", "err"}, {"stream", "stderr"}}));
  EXPECT_EQ(chunks[2], (core::Json{{"seq", 2}, {"data", "\xEF\xBF\xBD"}, {"stream", "stdout"}}));
}

TEST_F(ExecStreamTest, ACommandEndedBySignalEndsOnlyItsStream) {
  const std::string id = start("kill -KILL $$");
  EXPECT_EQ(exit_of(id), (core::Json{{"code", nullptr}, {"error", "remote command killed by signal KILL"}}));
  EXPECT_TRUE(is_ssh_session_alive(session_->id()));
  const std::string next = start("printf again");
  EXPECT_EQ(exit_of(next), (core::Json{{"code", 0}, {"error", nullptr}}));
}

TEST_F(ExecStreamTest, UnknownStreamsAndSessions) {
  auto write = host_.invoke("ssh_exec_stream_write", {{"streamId", "exec-nope"}, {"data", "x"}});
  EXPECT_EQ(write.value.value("detail", ""), "ssh exec stream not found: exec-nope");
  EXPECT_EQ(host_.ok("ssh_exec_stream_kill", {{"streamId", "exec-nope"}}), core::Json(nullptr));
  auto start = host_.invoke("ssh_exec_stream", {{"sessionId", "gone"}, {"command", "true"}});
  EXPECT_EQ(start.value.value("detail", ""), "ssh session not found: gone");
}

}  // namespace
}  // namespace pallex::ssh
