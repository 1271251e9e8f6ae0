// A host's forwards through the page's commands, run by the host's supervisor
// against a real sshd behind a relay that can cut the connection: a forward
// asked for port 0 comes back on the same port when the primary session is
// replaced, and stopping a forward closes its listener.
#include "core/base64.hpp"
#include "fixtures/sshd.hpp"
#include "fixtures/tcp_relay.hpp"
#include "local_tcp_peer.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/incoming_channels.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/supervisor.hpp"
#include "ssh/session/session_registry.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace pallex::ssh {
namespace {

using namespace std::chrono_literals;
using pallex::testing::SshdFixture;
using pallex::testing::TcpRelay;
using testing::connect_loopback;
using testing::LocalTcpServer;

std::string echo_through(std::uint16_t port, const std::string& payload) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  testing::send_all(fd, payload);
  ::shutdown(fd, SHUT_WR);
  std::string back = testing::read_to_end(fd);
  ::close(fd);
  return back;
}

class HostForwards : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = ssh_timing();
    t = SshTiming{};
    t.supervisor_tick = 100ms;
    t.pass_interval = 100ms;
    t.retry_base = 200ms;
    t.retry_cap = 1s;
    t.transport_watch = 200ms;
    install_incoming_channel_hooks();
    reset_host_registry_for_tests();
    set_host_task_starter([](const std::shared_ptr<HostEntry>& e) { start_host_supervisor(e); });
    key_ = pallex::testing::make_key_pair(keys_.path(), "id_ed25519");
    sshd_.authorize(pallex::testing::first_line(key_.string() + ".pub"));
    const auto text = sshd_.host_public_key();
    auto k = decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
    ASSERT_TRUE(append_known_host(host_.data_dir() / "known_hosts", relay_.address(), relay_.port(), *k));
    replace_stored_config({{"hosts", {{"hosts", core::Json::array()}}}, {"settings", core::Json::object()}});
  }

  void TearDown() override {
    if (auto entry = lookup_host_entry("host-1")) {
      std::lock_guard lock((*entry)->mutex);
      (*entry)->wanted.removed = true;
      publish_host_entry_change(**entry, (*entry)->wanted);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!registered_ssh_sessions().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    reset_host_registry_for_tests();
    replace_stored_config(nullptr);
  }

  core::Json profile() const {
    return {{"id", "host-1"},   {"name", "Test host"},
            {"host", relay_.address()}, {"port", relay_.port()},
            {"username", SshdFixture::user()},
            {"auth", {{"type", "key"}, {"keyPath", key_.string()}}}};
  }
  core::Json start(const core::Json& spec) {
    return host_.ok("connection_forward_start", {{"hostId", "host-1"}, {"spec", spec}, {"host", profile()}}, 30s);
  }

  pallex::testing::TestHost host_;
  pallex::testing::TempDir keys_;
  std::filesystem::path key_;
  SshdFixture sshd_{pallex::testing::SshdOptions::at("127.0.0.3")};
  TcpRelay relay_{sshd_.address(), sshd_.port()};
};

TEST_F(HostForwards, ForwardsOnPortZeroComeBackOnTheSamePortsAfterTheSessionIsReplaced) {
  LocalTcpServer echo(testing::serve_echo);
  const core::Json remote = {{"kind", "remote"}, {"bindHost", "127.0.0.1"}, {"bindPort", 0},
                             {"targetHost", "127.0.0.1"}, {"targetPort", echo.port()}};
  const core::Json local = {{"kind", "local"}, {"bindHost", "127.0.0.1"}, {"bindPort", 0},
                            {"targetHost", "127.0.0.1"}, {"targetPort", echo.port()}};
  const auto remote_info = start(remote);
  const auto local_info = start(local);
  EXPECT_EQ(remote_info["bindPort"], 0);
  EXPECT_EQ(remote_info["targetPort"], std::to_string(echo.port()));
  const auto remote_port = remote_info["actualPort"].get<std::uint16_t>();
  const auto local_port = local_info["actualPort"].get<std::uint16_t>();
  ASSERT_NE(remote_port, 0);
  EXPECT_EQ(echo_through(remote_port, "through sshd"), "through sshd");
  EXPECT_EQ(echo_through(local_port, "through us"), "through us");
  // The same wish again is the same forward.
  EXPECT_EQ(start(remote)["id"], remote_info["id"]);
  EXPECT_EQ(host_.ok("ssh_port_forward_list").size(), 2u);

  // The primary session is cut: the supervisor builds a new one and starts both
  // forwards again, on the ports they had.
  const auto old_session = remote_info["sessionId"].get<std::string>();
  relay_.reset_connections();
  auto entry = *lookup_host_entry("host-1");
  // Generous: a busy machine may need a few passes (and their back-off) until sshd lets the old port go.
  const auto until = std::chrono::steady_clock::now() + 60s;
  connections::Snapshot back;
  while (std::chrono::steady_clock::now() < until) {
    back = entry->published()->snapshot;
    if (back.settled && back.terminal.status == "online" && back.terminal.session_id != old_session &&
        back.forwards.size() == 2)
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(back.forwards.size(), 2u) << entry->published()->json;
  for (const auto& f : back.forwards) {
    EXPECT_EQ(f.session_id, back.terminal.session_id);
    EXPECT_EQ(f.bind_port, 0);
    EXPECT_EQ(f.actual_port, f.kind == ForwardKind::Remote ? remote_port : local_port);
  }
  EXPECT_EQ(echo_through(remote_port, "again"), "again");
  EXPECT_EQ(echo_through(local_port, "again"), "again");

  // Stopping the local forward closes its port once the command has answered.
  const auto local_now = std::find_if(back.forwards.begin(), back.forwards.end(),
                                      [](const auto& f) { return f.kind == ForwardKind::Local; });
  EXPECT_EQ(host_.ok("connection_forward_stop", {{"hostId", "host-1"}, {"forwardId", local_now->id}}, 30s), nullptr);
  EXPECT_EQ(connect_loopback(local_port), -1);
  EXPECT_EQ(host_.ok("ssh_port_forward_list", {{"sessionId", back.terminal.session_id}}).size(), 1u);
}

TEST_F(HostForwards, AForwardThatCannotStartAnswersWithItsFailure) {
  LocalTcpServer busy([](int) {});
  const core::Json taken = {{"kind", "local"}, {"bindHost", "127.0.0.1"}, {"bindPort", busy.port()},
                            {"targetHost", "127.0.0.1"}, {"targetPort", 22}};
  auto reply = host_.invoke("connection_forward_start", {{"hostId", "host-1"}, {"spec", taken}, {"host", profile()}},
                            30s);
  ASSERT_EQ(reply.kind, core::Reply::Kind::Error);
  EXPECT_EQ(reply.value["detail"], "bind 127.0.0.1:" + std::to_string(busy.port()) + " failed: Address already in use");
  // An unknown host without a profile.
  reply = host_.invoke("connection_forward_start", {{"hostId", "nobody"}, {"spec", taken}});
  EXPECT_EQ(reply.value["code"], "ssh.host_config_missing");
}

// Forwards that cannot start: each answers with its own failure, is listed
// with it (and can be stopped by its id), and is not tried again pass after
// pass, but once it is asked for again.
TEST_F(HostForwards, AFailedForwardIsItsOwnListedStoppableAndNotRetriedUntilAskedAgain) {
  auto busy_one = std::make_unique<LocalTcpServer>([](int) {});
  LocalTcpServer busy_two([](int) {});
  // `first` comes first in the host's wanted forwards (they go in key order).
  std::uint16_t first = busy_one->port(), second = busy_two.port();
  if (std::to_string(second) < std::to_string(first)) std::swap(first, second);
  auto local_on = [](std::uint16_t port) {
    return core::Json{{"kind", "local"}, {"bindHost", "127.0.0.1"}, {"bindPort", port},
                      {"targetHost", "127.0.0.1"}, {"targetPort", 22}};
  };
  auto bind_failure = [](std::uint16_t port) {
    return "bind 127.0.0.1:" + std::to_string(port) + " failed: Address already in use";
  };
  auto start_failure = [&](const core::Json& spec) {
    auto reply = host_.invoke("connection_forward_start", {{"hostId", "host-1"}, {"spec", spec}, {"host", profile()}}, 30s);
    EXPECT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value.dump();
    return reply.value.value("detail", std::string());
  };
  EXPECT_EQ(start_failure(local_on(first)), bind_failure(first));
  EXPECT_EQ(start_failure(local_on(second)), bind_failure(second)) << "its own failure, not the earlier one's";
  // A remote forward the server refuses (the port is taken where sshd listens).
  const core::Json remote = {{"kind", "remote"}, {"bindHost", "127.0.0.1"}, {"bindPort", busy_two.port()},
                             {"targetHost", "127.0.0.1"}, {"targetPort", 22}};
  EXPECT_TRUE(start_failure(remote).starts_with("tcpip_forward failed: ")) << start_failure(remote);

  // All three are listed, inactive, with their errors.
  auto listed = host_.ok("ssh_port_forward_list");
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  std::map<std::uint16_t, core::Json> by_port;
  for (const auto& f : listed) {
    EXPECT_FALSE(f["active"].get<bool>());
    EXPECT_TRUE(f["error"].is_object()) << f.dump();
    if (f["kind"] == "local") by_port[f["bindPort"].get<std::uint16_t>()] = f;
  }
  EXPECT_EQ(by_port[first]["error"]["detail"], bind_failure(first));
  EXPECT_EQ(by_port[second]["error"]["detail"], bind_failure(second));

  // Passes go by (one every 100 ms here): nothing is tried again, and the host counts as well.
  auto entry = *lookup_host_entry("host-1");
  std::this_thread::sleep_for(1500ms);
  const auto later = entry->published()->snapshot;
  EXPECT_TRUE(later.result.failures.empty()) << entry->published()->json;
  EXPECT_EQ(later.attempt, 1u);
  EXPECT_EQ(later.result.tunnels_restored, 0u);
  auto ids = [](const core::Json& list) {
    std::set<std::string> out;
    for (const auto& f : list) out.insert(f["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(host_.ok("ssh_port_forward_list")), ids(listed)) << "the same failed forwards, not new attempts";

  // The one asked for again once its port is free starts.
  const std::uint16_t freed = busy_one->port();
  busy_one.reset();
  const auto running = start(local_on(freed));
  EXPECT_TRUE(running["active"].get<bool>()) << running.dump();
  EXPECT_EQ(running["actualPort"], freed);

  // A failed one is stopped by its id like a running one.
  const std::uint16_t still_busy = busy_two.port();
  const auto failed_id = by_port[still_busy]["id"].get<std::string>();
  EXPECT_EQ(host_.ok("connection_forward_stop", {{"hostId", "host-1"}, {"forwardId", failed_id}}, 30s), nullptr);
  const auto now = host_.ok("ssh_port_forward_list");
  EXPECT_FALSE(ids(now).contains(failed_id)) << now.dump();
  EXPECT_EQ(now.size(), 2u) << now.dump();
  std::lock_guard lock(entry->mutex);
  EXPECT_EQ(entry->wanted.forwards.size(), 2u);
}

}  // namespace
}  // namespace pallex::ssh

