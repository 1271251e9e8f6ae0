// Port forwards started on a real SSH session to a real sshd on loopback:
// local forwards to a local echo server, remote forwards reached through
// sshd's own listener, dynamic forwards driven by curl and by a raw SOCKS5
// client, and the reconcile's forward step with its remembered ports.

#include "fixtures/tcp_relay.hpp"
#include "local_tcp_peer.hpp"
#include "session_fixture.hpp"
#include "ssh/forwards/forward_entry.hpp"
#include "ssh/forwards/forward_step.hpp"
#include "ssh/forwards/port_forward.hpp"
#include "ssh/incoming_channels.hpp"
#include "ssh/limits.hpp"
#include "support/loopback_http.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;
using testing::connect_loopback;
using testing::LocalTcpServer;
using testing::read_to_end;
using testing::send_all;
using namespace std::chrono_literals;

// A port nothing listens on: bound once, then given up.
std::uint16_t closed_port() {
  LocalTcpServer server([](int) {});
  return server.port();
}

// Sends `payload`, ends the sending side, and reads the echo back.
std::string echo_through(std::uint16_t port, const std::string& payload) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  send_all(fd, payload);
  ::shutdown(fd, SHUT_WR);
  std::string back = read_to_end(fd);
  ::close(fd);
  return back;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Every address the system shows listening on TCP `port`, as ss prints them
// ("127.0.0.1:4000", "[::1]:4000"): what was bound, not what was asked.
std::vector<std::string> listening_addresses(std::uint16_t port) {
  std::vector<std::string> out;
  std::istringstream lines(run_command("ss -Hltn 'sport = :" + std::to_string(port) + "'"));
  for (std::string state, recv_q, send_q, local, rest; lines >> state >> recv_q >> send_q >> local;) {
    out.push_back(local);
    std::getline(lines, rest);
  }
  return out;
}

class PortForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh_timing() = SshTiming{};  // a test may shorten it; each starts from the defaults
    install_incoming_channel_hooks();
    session_ = testing::open_test_session(sshd_);
  }
  void TearDown() override { core::block_on(close_ssh_session(session_)); }

  ForwardEntryPtr start(ForwardSpec spec) {
    auto id = core::block_on(start_port_forward(session_->id(), std::move(spec)));
    if (!id) throw std::runtime_error(core::fmt_app_error(id.error()));
    return *forward_registry().get(*id);
  }
  std::string start_failure(ForwardSpec spec) {
    auto id = core::block_on(start_port_forward(session_->id(), std::move(spec)));
    return id ? "started" : core::fmt_app_error(id.error());
  }
  void stop(const ForwardEntryPtr& forward) {
    auto stopped = core::block_on(stop_port_forward(session_->id(), forward->id));
    ASSERT_TRUE(stopped) << core::fmt_app_error(stopped.error());
  }

  pallex::testing::TestHost host_;
  SshdFixture sshd_;
  std::shared_ptr<SshSession> session_;
};

TEST_F(PortForwardTest, LocalForwardCarriesConnectionsToTheTargetAndStopClosesItsPort) {
  LocalTcpServer echo(testing::serve_echo);
  auto forward = start({ForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", echo.port()});
  ASSERT_NE(forward->actual_port, 0);

  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(std::async(std::launch::async, [&, i] {
      std::string payload(300000 + i, '\0');
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>((i + j) % 251);
      return echo_through(forward->actual_port, payload) == payload;
    }));
  for (auto& c : clients) EXPECT_TRUE(c.get());

  auto infos = list_forward_infos(session_->id());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].id, forward->id);
  EXPECT_EQ(infos[0].actual_port, forward->actual_port);
  EXPECT_EQ(infos[0].target_port, std::to_string(echo.port()));
  EXPECT_TRUE(infos[0].active);

  stop(forward);
  // The stop waits for the listener (at most about half a second); once it
  // returns the listener has ended and the port refuses.
  EXPECT_TRUE(forward->finished->load());
  EXPECT_EQ(connect_loopback(forward->actual_port), -1);
  EXPECT_TRUE(list_forward_infos(session_->id()).empty());
  EXPECT_EQ(core::fmt_app_error(core::block_on(stop_port_forward(session_->id(), forward->id)).error()),
            "error.fallback: port forward not found: " + forward->id);
}

// A listener opens at the host as given and nowhere else: a forward asked on
// loopback must not be reachable from the network.
TEST_F(PortForwardTest, LocalAndDynamicForwardsListenOnlyAtTheAskedAddress) {
  LocalTcpServer echo(testing::serve_echo);
  const struct {
    ForwardKind kind;
    const char* host;
    const char* shown;  // as ss prints the address
  } cases[] = {
      {ForwardKind::Local, "127.0.0.1", "127.0.0.1"},
      {ForwardKind::Dynamic, "127.0.0.1", "127.0.0.1"},
      {ForwardKind::Local, "::1", "[::1]"},
      {ForwardKind::Dynamic, "::1", "[::1]"},
  };
  for (const auto& c : cases) {
    const bool dynamic = c.kind == ForwardKind::Dynamic;
    SCOPED_TRACE(std::string(dynamic ? "dynamic on " : "local on ") + c.host);
    auto forward = start({c.kind, c.host, 0, dynamic ? "" : "127.0.0.1", dynamic ? std::uint16_t(0) : echo.port()});
    const auto port = std::to_string(forward->actual_port);
    EXPECT_EQ(listening_addresses(forward->actual_port), std::vector<std::string>{c.shown + (":" + port)});
    stop(forward);
  }
}

TEST_F(PortForwardTest, LocalForwardFailures) {
  // A port already in use: the bind message names the host and port as asked.
  LocalTcpServer busy([](int) {});
  EXPECT_EQ(start_failure({ForwardKind::Local, "127.0.0.1", busy.port(), "127.0.0.1", 1}),
            "error.fallback: bind 127.0.0.1:" + std::to_string(busy.port()) + " failed: Address already in use");
  EXPECT_EQ(start_failure({ForwardKind::Dynamic, "no-such-host.invalid", 0, "", 0}).rfind(
                "error.fallback: bind no-such-host.invalid:0 failed: ", 0),
            0u);
  EXPECT_EQ(core::fmt_app_error(core::block_on(start_port_forward("no-such-session", {})).error()),
            "error.fallback: ssh session not found: no-such-session");

  // A target that refuses: each client is accepted and then closed; the session stays.
  auto forward = start({ForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", closed_port()});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(echo_through(forward->actual_port, "hello"), "");
  EXPECT_TRUE(is_ssh_session_alive(session_->id()));
  stop(forward);
}

TEST_F(PortForwardTest, RemoteForwardOnPortZeroTakesThePortTheServerChose) {
  LocalTcpServer echo(testing::serve_echo);
  auto forward = start({ForwardKind::Remote, "127.0.0.1", 0, "127.0.0.1", echo.port()});
  ASSERT_NE(forward->actual_port, 0);
  EXPECT_EQ(forward->spec.bind_port, 0);
  // sshd listens on that port and connections through it reach the local target,
  // every byte in order up to the end (the end of data never overtakes the last data).
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  for (int i = 0; i < 3; ++i) {
    const auto back = echo_through(forward->actual_port, payload);
    EXPECT_TRUE(back == payload) << "got " << back.size() << " bytes";
  }

  stop(forward);
  // Cancelled on the server: sshd's listener is gone.
  EXPECT_EQ(connect_loopback(forward->actual_port), -1);
}

TEST_F(PortForwardTest, RemoteForwardGivesUpATargetThatNeverAnswers) {
  ssh_timing().forward_local_connect = 300ms;
  // A listener whose one-place backlog is taken: a further connect gets no answer at all.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 0), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t silent_port = ntohs(addr.sin_port);
  const int filler = connect_loopback(silent_port);

  auto forward = start({ForwardKind::Remote, "127.0.0.1", 0, "127.0.0.1", silent_port});
  ::testing::internal::CaptureStderr();
  const int fd = connect_loopback(forward->actual_port);
  send_all(fd, "anyone?");
  EXPECT_EQ(read_to_end(fd), "");  // closed once the connect gives up, well within the read limit
  ::close(fd);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("forwarded-tcpip proxy ended: connect 127.0.0.1:" + std::to_string(silent_port) + " timed out"),
            std::string::npos)
      << log;
  stop(forward);
  ::close(filler);
  ::close(silent);
}

TEST_F(PortForwardTest, DynamicForwardServesCurlThroughTheSession) {
  pallex::testing::LoopbackHttp http([](const std::string& path) { return "hello from " + path; });
  auto forward = start({ForwardKind::Dynamic, "127.0.0.1", 0, "", 0});
  const auto body = run_command("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" +
                                std::to_string(forward->actual_port) + " " + http.base() + "/through-socks");
  EXPECT_EQ(body, "hello from /through-socks");
  // By name: the server resolves it.
  const auto port = http.base().substr(http.base().rfind(':') + 1);
  const auto by_name = run_command("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" +
                                   std::to_string(forward->actual_port) + " http://localhost:" + port + "/by-name");
  EXPECT_EQ(by_name, "hello from /by-name");
  stop(forward);
}

// What a raw client gets back for a greeting and request, until the server closes.
std::string socks5_exchange(std::uint16_t port, const std::string& sent) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  send_all(fd, sent);
  std::string back = read_to_end(fd);
  ::close(fd);
  return back;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST_F(PortForwardTest, Socks5ServerAnswersEveryRequestItCannotServe) {
  auto forward = start({ForwardKind::Dynamic, "127.0.0.1", 0, "", 0});
  const auto refused = closed_port();
  const std::string ok_greeting = bytes({5, 1, 0});
  const std::string selected = bytes({5, 0});
  auto error_reply = [](int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); };
  struct Case {
    const char* what;
    std::string sent;
    std::string expected;
  } cases[] = {
      {"version 4: no reply", bytes({4, 1, 0}), ""},
      {"only user/password offered", bytes({5, 1, 2}), bytes({5, 0xFF})},
      {"no methods", bytes({5, 0}), bytes({5, 0xFF})},
      {"BIND", ok_greeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), selected + error_reply(7)},
      {"address type 5", ok_greeting + bytes({5, 1, 0, 5}), selected + error_reply(8)},
      {"domain not UTF-8", ok_greeting + bytes({5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}), selected + error_reply(8)},
      {"request version 4", ok_greeting + bytes({4, 1, 0, 1}), selected + error_reply(1)},
      {"target refuses", ok_greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, refused >> 8, refused & 0xFF}),
       selected + error_reply(5)},
  };
  for (const auto& c : cases) EXPECT_EQ(socks5_exchange(forward->actual_port, c.sent), c.expected) << c.what;

  // A CONNECT by IPv4 address that works, with the fixed success reply.
  LocalTcpServer echo(testing::serve_echo);
  const int fd = connect_loopback(forward->actual_port);
  send_all(fd, ok_greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}) + "ping");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd), selected + error_reply(0) + "ping");
  ::close(fd);
  stop(forward);
}

TEST_F(PortForwardTest, Socks5ClientThatStopsMidRequestGetsAGeneralFailure) {
  ssh_timing().socks5_io = 300ms;
  auto forward = start({ForwardKind::Dynamic, "127.0.0.1", 0, "", 0});
  const int fd = connect_loopback(forward->actual_port);
  send_all(fd, bytes({5, 1, 0, 5, 1}));  // the request header is cut short
  EXPECT_EQ(read_to_end(fd), bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  ::close(fd);
  stop(forward);
}

// ---- the reconcile's forward step ----

class ForwardStepTest : public PortForwardTest {};

TEST_F(ForwardStepTest, StartsWantedForwardsStopsStaleOnesAndReportsTheWantedBindPort) {
  LocalTcpServer echo(testing::serve_echo);
  const ForwardSpec local{ForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", echo.port()};
  const ForwardSpec remote{ForwardKind::Remote, "127.0.0.1", 0, "127.0.0.1", echo.port()};
  WantedForwards wanted{{serialize_forward_spec(local), local}, {serialize_forward_spec(remote), remote}};
  RunningForwards running;
  RememberedPorts remembered;
  std::vector<connections::Failure> failures;
  core::block_on(apply_wanted_forwards(wanted, running, remembered, session_->id(), std::nullopt, failures));
  EXPECT_TRUE(failures.empty());
  ASSERT_EQ(running.size(), 2u);
  ASSERT_EQ(remembered.size(), 2u);

  auto infos = wanted_forward_infos(wanted, running, session_->id());
  ASSERT_EQ(infos.size(), 2u);
  for (const auto& info : infos) {
    EXPECT_EQ(info.bind_port, 0);  // as wanted, with the real port beside it
    EXPECT_EQ(info.actual_port, remembered[serialize_forward_spec(info.kind == ForwardKind::Local ? local : remote)]);
    EXPECT_EQ(echo_through(info.actual_port, "step"), "step");
  }

  // The local forward is no longer wanted: stopped, and its port forgotten.
  wanted.erase(serialize_forward_spec(local));
  forget_unwanted_ports(wanted, remembered);
  core::block_on(apply_wanted_forwards(wanted, running, remembered, session_->id(), std::nullopt, failures));
  EXPECT_EQ(running.size(), 1u);
  EXPECT_EQ(remembered.size(), 1u);
  EXPECT_EQ(list_forward_infos(session_->id()).size(), 1u);
}

TEST_F(ForwardStepTest, WithoutATerminalSessionEveryWantedForwardFailsWithTheSlotsError) {
  const ForwardSpec spec{ForwardKind::Local, "127.0.0.1", 8022, "127.0.0.1", 22};
  WantedForwards wanted{{serialize_forward_spec(spec), spec}};
  RunningForwards running;
  RememberedPorts remembered;
  std::vector<connections::Failure> failures;
  const auto slot_error = core::fail("ssh.auth_failed: rejected");
  core::block_on(apply_wanted_forwards(wanted, running, remembered, std::nullopt, slot_error, failures));
  core::block_on(apply_wanted_forwards(wanted, running, remembered, std::nullopt, std::nullopt, failures));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].kind, "tunnel");
  EXPECT_EQ(failures[0].name, "127.0.0.1:8022");
  EXPECT_EQ(failures[0].error, slot_error);
  EXPECT_EQ(core::fmt_app_error(failures[1].error),
            "ssh.connect_failed_or_timeout: the host's terminal connection is not up");

  // A failing start is a tunnel failure named after the wanted bind host and port.
  LocalTcpServer busy([](int) {});
  const ForwardSpec taken{ForwardKind::Local, "127.0.0.1", busy.port(), "127.0.0.1", 22};
  WantedForwards wanted_taken{{serialize_forward_spec(taken), taken}};
  failures.clear();
  core::block_on(apply_wanted_forwards(wanted_taken, running, remembered, session_->id(), std::nullopt, failures));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "127.0.0.1:" + std::to_string(busy.port()));
  // It stays listed with its error, and the next pass leaves it be.
  ASSERT_EQ(running.size(), 1u);
  const auto failed = wanted_forward_infos(wanted_taken, running, session_->id());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].active);
  EXPECT_EQ(failed[0].error, failures[0].error);
  failures.clear();
  core::block_on(apply_wanted_forwards(wanted_taken, running, remembered, session_->id(), std::nullopt, failures));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(running.begin()->second, failed[0].id);
}

// The primary session is replaced (its network cut): a remote forward asked
// for port 0 and a local one asked for port 0 come back on the ports they had.
TEST(ForwardStepReplacedSession, ForwardsOnPortZeroComeBackOnTheirRememberedPorts) {
  ssh_timing() = SshTiming{};
  install_incoming_channel_hooks();
  pallex::testing::TestHost host;
  SshdFixture sshd;
  LocalTcpServer echo(testing::serve_echo);
  auto relay = std::make_unique<pallex::testing::TcpRelay>(sshd.address(), sshd.port());
  auto first = testing::open_test_session(sshd, relay->address(), relay->port());

  const ForwardSpec remote{ForwardKind::Remote, "127.0.0.1", 0, "127.0.0.1", echo.port()};
  const ForwardSpec local{ForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", echo.port()};
  WantedForwards wanted{{serialize_forward_spec(remote), remote}, {serialize_forward_spec(local), local}};
  RunningForwards running;
  RememberedPorts remembered;
  std::vector<connections::Failure> failures;
  core::block_on(apply_wanted_forwards(wanted, running, remembered, first->id(), std::nullopt, failures));
  ASSERT_TRUE(failures.empty());
  const auto ports = remembered;
  for (const auto& [key, port] : ports) EXPECT_EQ(echo_through(port, "before"), "before");

  relay->cut();
  for (int i = 0; i < 100 && is_ssh_session_alive(first->id()); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(is_ssh_session_alive(first->id()));
  core::block_on(close_ssh_session(first));
  running.clear();  // what the ended-session cleanup does

  auto second = testing::open_test_session(sshd);
  // sshd's child of the cut connection may still hold the remote port for a moment: a pass that
  // fails is tried again, as the supervisor's back-off would.
  for (int pass = 0; pass < 50; ++pass) {
    failures.clear();
    core::block_on(apply_wanted_forwards(wanted, running, remembered, second->id(), std::nullopt, failures));
    if (failures.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(remembered, ports);
  for (const auto& info : wanted_forward_infos(wanted, running, second->id())) {
    EXPECT_EQ(info.bind_port, 0);
    EXPECT_EQ(echo_through(info.actual_port, "after"), "after");
  }
  core::block_on(close_ssh_session(second));
}

}  // namespace
}  // namespace pallex::ssh
