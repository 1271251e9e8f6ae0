// A host's supervisor against a real sshd reached through a relay that can drop
// or freeze its connections: the host comes up, comes back by itself after its
// transport was cut, notices a frozen one by keepalive, and stops retrying a
// rejected login until its profile changes.
#include "core/base64.hpp"
#include "fixtures/sshd.hpp"
#include "fixtures/tcp_relay.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/hosts/connection_requests.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/wanted_state.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/supervisor.hpp"
#include "core/ids.hpp"
#include "ssh/session/channel_registry.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/shell/shell_channel.hpp"
#include "support/files.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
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

// All output of a pane's channel so far.
std::string channel_output(const std::string& channel_id) {
  auto entry = lookup_channel_handle(channel_id);
  if (!entry) return {};
  std::lock_guard lock((*entry)->output_mutex);
  std::string out;
  if ((*entry)->output)
    for (const auto& c : terminal::snapshot_output_after(*(*entry)->output, std::nullopt).chunks) out += c.data;
  return out;
}

bool wait_output(const std::string& channel_id, const std::string& needle, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (channel_output(channel_id).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool panes_online(const Snapshot& s, std::size_t n) {
  if (s.panes.size() != n) return false;
  for (const auto& p : s.panes)
    if (p.status != "online") return false;
  return true;
}

bool online(const Snapshot& s) { return s.terminal.status == "online" && s.file.status == "online" && s.settled; }

// The test user's login shell is /bin/sh; its sessions here see bash as their
// SHELL, so the panes' bootstrap starts bash with its integration.
pallex::testing::SshdOptions bash_sessions() {
  auto options = pallex::testing::SshdOptions::at("127.0.0.2");
  options.extra_config = {"SetEnv SHELL=/bin/bash"};
  return options;
}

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
    ASSERT_TRUE(append_known_host(host_.data_dir() / "known_hosts", sshd_.address(), sshd_.port(), *k));
    replace_stored_config({{"hosts", {{"hosts", core::Json::array()}}}, {"settings", core::Json::object()}});
  }

  void TearDown() override {
    // The supervisors end, closing their sessions, before the server goes.
    for (auto& e : entries_) {
      std::lock_guard lock(e->mutex);
      e->wanted.removed = true;
      publish_host_entry_change(*e, e->wanted);
    }
    reset_host_registry_for_tests();
    // Each supervisor holds its entry until it has ended; so does every
    // connection attempt it began.
    auto ended = [&] {
      return registered_ssh_sessions().empty() &&
             std::all_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.use_count() == 1; });
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended()) << "a removed host's supervisor ends, its sessions closed";
    // The closed sessions' watchers take one more look before they stop.
    std::this_thread::sleep_for(2 * ssh_timing().transport_watch);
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

  // The profile as the page sends it.
  static core::Json profile_json(const HostProfile& p) {
    return {{"id", p.id},     {"name", p.name},         {"host", p.host},
            {"port", p.port}, {"username", p.username}, {"auth", p.auth}};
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
  SshdFixture sshd_{bash_sessions()};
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

TEST_F(Supervisor, ANewGenerationAbandonsAStalledConnect) {
  ssh_timing().handshake = 60s;
  relay_.blackhole();  // the server behind it never answers
  auto entry = add_host(profile(key_));
  ASSERT_TRUE(wait_published(*entry, [](const Snapshot& s) { return s.terminal.status == "connecting"; }));

  // The user points the host at the server itself: the stalled attempt is
  // dropped at once, well before its own time limit.
  auto direct = profile(key_);
  direct.host = sshd_.address();
  direct.port = sshd_.port();
  ASSERT_TRUE(replace_host_profile(*entry, direct));
  auto up = wait_published(*entry, online, 20s);
  ASSERT_TRUE(up) << entry->published()->json;
  EXPECT_EQ(up->generation, 1u);
  relay_.reset_connections();  // the abandoned attempt ends now
}

PaneSpec pane(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  PaneSpec p;
  p.id = id;
  p.host_id = "host-1";
  p.cols = cols;
  p.rows = rows;
  return p;
}

TEST_F(Supervisor, TwoPanesOnAPoolOfTwoSessionsWithTheirSizesAndIntegration) {
  auto p = profile(key_);
  p.ssh_pool.channels_per_connection = 3;  // the primary keeps 2 of 3 back: one pane each
  const std::string marker = "/tmp/pallex-init-" + core::new_uuid_v4();
  p.shell_init_script = "  echo ran >> " + marker + "  \n";
  auto entry = add_host(p);
  set_wanted_panes(*entry, {{"a", pane("a", 100, 30)}, {"b", pane("b", 0, 1)}});
  auto up = wait_published(*entry, [](const Snapshot& s) { return online(s) && panes_online(s, 2); });
  ASSERT_TRUE(up) << entry->published()->json;
  ASSERT_EQ(up->terminal_pool.size(), 2u);
  EXPECT_NE(up->panes[0].ssh_session_id, up->panes[1].ssh_session_id);
  EXPECT_EQ(up->result.terminal_restored, 2u);

  const std::string a = *up->panes[0].backend_id, b = *up->panes[1].backend_id;
  // The remote bash reports its prompt and directory through the integration marks.
  EXPECT_TRUE(wait_output(a, "\x1b]133;A") || channel_output(a).find("\x1b]633;A") != std::string::npos)
      << channel_output(a);
  auto typed = core::block_on(write_channel_data(a, "stty size\n"));
  ASSERT_TRUE(typed) << core::fmt_app_error(typed.error());
  EXPECT_TRUE(wait_output(a, "30 100")) << channel_output(a);
  // A resize through the page's command, then typing: the shell sees the new size.
  host_.ok("ssh_resize", {{"channelId", a}, {"cols", 120}, {"rows", 40}});
  host_.ok("ssh_write", {{"channelId", a}, {"data", "stty size\n"}});
  EXPECT_TRUE(wait_output(a, "40 120")) << channel_output(a);
  // A page that attaches again gets the output it missed.
  const auto attached = host_.ok("ssh_attach_channel", {{"channelId", a}, {"afterSeq", 0}});
  std::string replay;
  for (const auto& c : attached["chunks"]) replay += c["data"].get<std::string>();
  EXPECT_NE(replay.find("30 100"), std::string::npos);
  EXPECT_NE(replay.find("40 120"), std::string::npos);

  typed = core::block_on(write_channel_data(b, "stty size\n"));
  ASSERT_TRUE(typed);
  EXPECT_TRUE(wait_output(b, "2 2")) << "a 0 by 1 pane gets the smallest PTY: " << channel_output(b);

  // The init script ran once per pane, trimmed.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pallex::testing::read_text(marker) != "ran\nran\n" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pallex::testing::read_text(marker), "ran\nran\n");
  std::filesystem::remove(marker);

  // A cut transport: the host comes back by itself with both panes on new channels.
  relay_.reset_connections();
  auto back = wait_published(*entry, [&](const Snapshot& s) {
    return online(s) && panes_online(s, 2) && *s.panes[0].backend_id != a && *s.panes[1].backend_id != b;
  });
  ASSERT_TRUE(back) << entry->published()->json;
}

TEST_F(Supervisor, ADeadPrimaryIsReplacedByPromotingAPoolSession) {
  auto p = profile(key_);
  p.ssh_pool.channels_per_connection = 3;
  auto entry = add_host(p);
  set_wanted_panes(*entry, {{"a", pane("a", 80, 24)}, {"b", pane("b", 80, 24)}});
  auto up = wait_published(*entry, [](const Snapshot& s) { return online(s) && panes_online(s, 2); });
  ASSERT_TRUE(up) << entry->published()->json;
  const std::string primary = up->terminal.session_id;
  std::string other;
  for (const auto& s : up->terminal_pool)
    if (!s.primary) other = s.session_id;
  ASSERT_FALSE(other.empty());

  core::block_on(close_ssh_session(*lookup_ssh_session(primary)));
  auto promoted = wait_published(*entry, [&](const Snapshot& s) {
    return online(s) && panes_online(s, 2) && s.terminal.session_id != primary;
  });
  ASSERT_TRUE(promoted) << entry->published()->json;
  EXPECT_EQ(promoted->terminal.session_id, other) << "the pool session took the terminal slot";

  // A shell that exits shows as exited with its code, and stays so.
  const std::string a = *promoted->panes[0].backend_id;
  ASSERT_TRUE(core::block_on(write_channel_data(a, "exit 3\n")));
  auto exited = wait_published(*entry, [](const Snapshot& s) { return s.panes.size() == 2 && s.panes[0].status == "exited"; });
  ASSERT_TRUE(exited) << entry->published()->json;
  EXPECT_EQ(exited->panes[0].exit_code, 3);
  EXPECT_EQ(exited->panes[1].status, "online");
}

TEST_F(Supervisor, AnUnlistedHostGoesOfflineAndComesBackWhenListedAgain) {
  auto entry = add_host(profile(key_));
  ASSERT_TRUE(wait_published(*entry, online));
  ASSERT_TRUE(mark_host_unlisted(*entry));
  auto gone = wait_published(*entry, [](const Snapshot& s) {
    return s.removed && s.settled && s.terminal.status == "offline" && s.file.status == "offline";
  });
  ASSERT_TRUE(gone) << entry->published()->json;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!registered_ssh_sessions().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(registered_ssh_sessions().empty()) << "an unlisted host keeps no session";

  ASSERT_TRUE(ensure_host_entry(profile(key_)));
  auto back = wait_published(*entry, [](const Snapshot& s) { return online(s) && !s.removed; });
  ASSERT_TRUE(back) << entry->published()->json;
}

// A server that ends the connection over a pane's start (a long request, a
// shell it will not run): the pane is reported failed with what happened, and
// the back-off paces the next tries instead of a login after every pass.
TEST_F(Supervisor, APaneWhoseStartEndsTheConnectionFailsUnderTheBackOff) {
  ssh_timing().retry_base = 1s;
  ssh_timing().retry_cap = 4s;
  ssh_timing().keepalive_interval = 15s;  // keepalives would add to what the client sends
  ssh_timing().dead_peer_silence = 60s;
  // A login sends a few KiB; a pane's start (its shell integration) more than 12 KiB.
  constexpr std::size_t kLoginAndSome = 12 * 1024;
  const struct {
    const char* when;
    std::chrono::milliseconds delay;
  } cases[] = {
      {"while the pane starts", 0ms},
      {"right after its shell started", 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    TcpRelay relay(sshd_.address(), sshd_.port());
    const auto text = sshd_.host_public_key();
    auto k = decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
    ASSERT_TRUE(append_known_host(host_.data_dir() / "known_hosts", relay.address(), relay.port(), *k));
    relay.cut_when_client_sent(kLoginAndSome, c.delay);
    auto p = profile(key_);
    p.id = std::string("host-") + (c.delay.count() ? "late" : "early");
    p.port = relay.port();
    auto entry = add_host(p);
    PaneSpec spec = pane("a", 80, 24);
    spec.host_id = p.id;
    set_wanted_panes(*entry, {{"a", spec}});

    auto failed = wait_published(*entry, [](const Snapshot& s) {
      return s.settled && s.panes.size() == 1 && s.panes[0].error.has_value();
    });
    ASSERT_TRUE(failed) << entry->published()->json;
    EXPECT_EQ(failed->panes[0].status, "offline");
    EXPECT_FALSE(core::failure_text(*failed->panes[0].error).empty());
    ASSERT_FALSE(failed->result.failures.empty());
    std::cerr << c.when << ": " << core::fmt_app_error(*failed->panes[0].error) << "\n";

    // The back-off of 1, 2, 4, 4 s paces what follows: a few logins, not one a pass.
    const auto before = relay.accepted();
    std::this_thread::sleep_for(4s);
    EXPECT_LE(relay.accepted() - before, 4u) << entry->published()->json;

    std::lock_guard lock(entry->mutex);
    entry->wanted.removed = true;
    publish_host_entry_change(*entry, entry->wanted);
  }
}

// A server that accepts the connection and never sends its banner (directly, or
// a proxy that never answers): a command that asks for the host waits one time
// limit, not one per slot and pass. The limit is long enough that one wait plus a
// loaded machine's delays stays well below two waits.
TEST_F(Supervisor, ASilentServerOrProxyIsWaitedForOncePerCommand) {
  constexpr auto kLimit = 3s;
  ssh_timing().handshake = kLimit;
  ssh_timing().proxy_io = kLimit;
  ssh_timing().retry_base = 10s;  // no retry within the test
  const struct {
    const char* what;
    const char* proxy_kind;  // none: the server itself is silent
  } cases[] = {{"server", nullptr}, {"SOCKS5 proxy", "socks5"}, {"HTTP proxy", "http"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TcpRelay silent(sshd_.address(), sshd_.port());
    silent.blackhole();  // accepts, then never moves a byte
    auto p = profile(key_);
    p.id = "silent-" + std::to_string(++n);
    core::Json settings = core::Json::object();
    if (c.proxy_kind) {
      p.host = sshd_.address();
      p.port = sshd_.port();
      settings = {{"hostProxyRules", {{p.id, {{"mode", "profile"}, {"profileId", "px"}}}}},
                  {"proxyProfiles", core::Json::array({{{"id", "px"}, {"kind", c.proxy_kind}, {"host", silent.address()},
                                                        {"port", silent.port()}}})}};
    } else {
      p.port = silent.port();
    }
    replace_stored_config({{"hosts", {{"hosts", core::Json::array()}}}, {"settings", settings}});

    const auto started = std::chrono::steady_clock::now();
    const auto reply = host_.invoke("connection_ensure", {{"host", profile_json(p)}, {"owner", "file"}}, 30s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value.dump();
    EXPECT_NE(reply.value.value("detail", ""), "") << reply.value.dump();
    EXPECT_EQ(silent.accepted(), 1u) << "one connection for both slots and the command's own request";
    EXPECT_GE(took, kLimit - 100ms) << reply.value.dump();
    EXPECT_LT(took, kLimit * 2 - 500ms) << "waited more than once: " << reply.value.dump();
    if (auto entry = lookup_host_entry(p.id)) entries_.push_back(*entry);
  }
}

// One rejected login, or one rejected host key, is one attempt: the pass that
// ends in the refusal answers the command that asked for it.
TEST_F(Supervisor, OneRefusalIsOneAttempt) {
  // A key the server does not know.
  auto refused = profile(stranger_);
  const auto reply = host_.invoke("connection_ensure", {{"host", profile_json(refused)}, {"owner", "terminal"}}, 30s);
  ASSERT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value.dump();
  if (auto entry = lookup_host_entry(refused.id)) entries_.push_back(*entry);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(relay_.accepted(), 1u);

  // A host key the user rejects when asked.
  TcpRelay unknown(sshd_.address(), sshd_.port());
  auto asked = profile(key_);
  asked.id = "host-2";
  asked.port = unknown.port();
  auto ensure = std::async(std::launch::async, [&] { return core::block_on(ensure_connection(asked, OwnerKind::Terminal)); });
  auto prompt = host_.wait_event_named("connections://host-key", 20s);
  ASSERT_TRUE(prompt);
  host_.ok("ssh_host_key_decide", {{"progressKey", prompt->payload["requestKey"]}, {"accepted", false}});
  auto answered = ensure.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().code, core::AppErrorCode::SshHostKeyRejected);
  if (auto entry = lookup_host_entry(asked.id)) entries_.push_back(*entry);
  host_.run_main_for(1500ms);
  EXPECT_EQ(unknown.accepted(), 1u);
  EXPECT_EQ(host_.events_named("connections://host-key").size(), 1u) << "asked once";
}

}  // namespace
}  // namespace pallex::ssh
