// A host's supervisor against a real sshd reached through a relay that can drop
// or freeze its connections: the host comes up, comes back by itself after its
// transport was cut, notices a frozen one by keepalive, and stops retrying a
// rejected login until its profile changes.
#include "core/base64.hpp"
#include "fixtures/sshd.hpp"
#include "fixtures/tcp_relay.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/wanted_state.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/supervisor.hpp"
#include "ssh/session/session_registry.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace pallex::ssh {
namespace {

using namespace std::chrono_literals;
using connections::Snapshot;
using pallex::testing::SshdFixture;
using pallex::testing::TcpRelay;

// Polls the host's published state until `done` holds; a bound that turns a hang into a failure.
std::optional<Snapshot> wait_published(HostEntry& entry, const std::function<bool(const Snapshot&)>& done,
                                       std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto s = entry.published()->snapshot;
    if (done(s)) return s;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool online(const Snapshot& s) { return s.terminal.status == "online" && s.file.status == "online" && s.settled; }

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = ssh_timing();
    t = SshTiming{};
    t.supervisor_tick = 100ms;
    t.pass_interval = 100ms;
    t.retry_base = 200ms;
    t.retry_cap = 1s;
    t.handshake = 5s;
    t.keepalive_interval = 300ms;
    t.dead_peer_silence = 1500ms;
    t.transport_watch = 200ms;
    reset_host_registry_for_tests();
    set_host_task_starter([](const std::shared_ptr<HostEntry>& e) { start_host_supervisor(e); });
    key_ = pallex::testing::make_key_pair(keys_.path(), "id_ed25519");
    stranger_ = pallex::testing::make_key_pair(keys_.path(), "id_stranger");
    sshd_.authorize(pallex::testing::first_line(key_.string() + ".pub"));
    const auto text = sshd_.host_public_key();
    auto k = decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
    ASSERT_TRUE(append_known_host(host_.data_dir() / "known_hosts", relay_.address(), relay_.port(), *k));
    replace_stored_config({{"hosts", {{"hosts", core::Json::array()}}}, {"settings", core::Json::object()}});
  }

  void TearDown() override {
    // The supervisors end, closing their sessions, before the server goes.
    for (auto& e : entries_) {
      std::lock_guard lock(e->mutex);
      e->wanted.removed = true;
      publish_host_entry_change(*e, e->wanted);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!registered_ssh_sessions().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(registered_ssh_sessions().empty()) << "every session of a removed host is closed";
    reset_host_registry_for_tests();
    replace_stored_config(nullptr);
  }

  HostProfile profile(const std::filesystem::path& key) const {
    HostProfile p;
    p.id = "host-1";
    p.name = "Test host";
    p.host = relay_.address();
    p.port = relay_.port();
    p.username = SshdFixture::user();
    p.auth = {{"type", "key"}, {"keyPath", key.string()}};
    return p;
  }

  std::shared_ptr<HostEntry> add_host(const HostProfile& p) {
    auto e = ensure_host_entry(p);
    EXPECT_TRUE(e) << core::fmt_app_error(e.error());
    entries_.push_back(*e);
    return *e;
  }

  pallex::testing::TestHost host_;
  pallex::testing::TempDir keys_;
  std::filesystem::path key_, stranger_;
  SshdFixture sshd_{pallex::testing::SshdOptions::at("127.0.0.2")};
  TcpRelay relay_{sshd_.address(), sshd_.port()};
  std::vector<std::shared_ptr<HostEntry>> entries_;
};

TEST_F(Supervisor, ComesUpAndComesBackByItselfAfterACut) {
  auto entry = add_host(profile(key_));
  auto first = wait_published(*entry, online);
  ASSERT_TRUE(first) << entry->published()->json;
  EXPECT_EQ(first->attempt, 1u);
  EXPECT_TRUE(first->result.failures.empty());
  ASSERT_EQ(first->terminal_pool.size(), 1u);
  EXPECT_TRUE(first->terminal_pool[0].primary);
  const std::string old_terminal = first->terminal.session_id;

  relay_.reset_connections();
  auto back = wait_published(*entry, [&](const Snapshot& s) {
    return online(s) && s.terminal.session_id != old_terminal && s.file.session_id != first->file.session_id;
  });
  ASSERT_TRUE(back) << entry->published()->json;
  EXPECT_FALSE(is_ssh_session_alive(old_terminal));
  EXPECT_EQ(back->generation, first->generation) << "recovered without a command";
}

TEST_F(Supervisor, AFrozenTransportIsFoundByKeepalive) {
  auto entry = add_host(profile(key_));
  auto first = wait_published(*entry, online);
  ASSERT_TRUE(first) << entry->published()->json;
  relay_.blackhole();
  auto noticed = wait_published(*entry, [&](const Snapshot& s) { return s.terminal.session_id != first->terminal.session_id; });
  ASSERT_TRUE(noticed) << entry->published()->json;
  EXPECT_FALSE(is_ssh_session_alive(first->terminal.session_id));
}

TEST_F(Supervisor, ARejectedLoginStopsRetryingUntilTheProfileChanges) {
  auto entry = add_host(profile(stranger_));
  auto failed = wait_published(*entry, [](const Snapshot& s) { return !s.result.failures.empty(); });
  ASSERT_TRUE(failed) << entry->published()->json;
  ASSERT_TRUE(is_auth_failure(failed->result.failures[0].error)) << core::fmt_app_error(failed->result.failures[0].error);
  EXPECT_EQ(failed->file.error, failed->terminal.error);
  const auto connections = relay_.connections();
  // Several back-off periods go by without another pass.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(relay_.connections(), connections);
  EXPECT_EQ(entry->published()->snapshot.revision, failed->revision);

  // A fixed key in the settings is picked up while the host stands stopped.
  ASSERT_TRUE(replace_host_profile(*entry, profile(key_)));
  auto fixed = wait_published(*entry, online);
  ASSERT_TRUE(fixed) << entry->published()->json;
  EXPECT_EQ(fixed->attempt, 1u);
}

}  // namespace
}  // namespace pallex::ssh
