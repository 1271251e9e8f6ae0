// One hop's transport against a real sshd, directly and through real proxies
// (tinyproxy, dante), with the host-key prompt answered the way the page does.
#include "fixtures/proxies.hpp"
#include "fixtures/sshd.hpp"
#include "relay_proxy.hpp"
#include "scripted_peer.hpp"
#include "ssh/host_keys/host_key_check.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/limits.hpp"
#include "ssh/transport/connect.hpp"
#include "support/test_host.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <future>

namespace pallex::ssh {
namespace {

namespace fs = std::filesystem;
using pallex::testing::SshdFixture;
using ConnectionResult = core::Result<std::shared_ptr<SshConnection>>;

// Runs connect_via_proxy against a local sshd and checks both the returned result and the events
// and commands the page sees. Tests that answer a host-key prompt connect on another thread
// through start(), wait for the prompt event on host_, decide, and then collect the future; the
// others block in connect(). trust_server() saves the key beforehand so that no prompt comes up.
// Tests shorten limits in the shared ssh_timing(), which SetUp puts back to the defaults.
class Transport : public ::testing::Test {
 protected:
  // Every test starts from the default timing. It is reset before any work
  // starts, never after: tasks of a closed session may still read it.
  void SetUp() override { ssh_timing() = SshTiming{}; }

  // The known_hosts_* commands work on this same file: the first test lists and removes through
  // them what a connection saved here.
  fs::path known_hosts() const { return host_.data_dir() / "known_hosts"; }

  // The key names the prompt and progress events. Without one, an unknown server key cannot be
  // asked about and the connect fails. An empty proxy means a direct connection.
  ConnectRequest request(std::optional<std::string> key = std::nullopt, std::optional<ProxySpec> proxy = {}) const {
    return ConnectRequest{{sshd_.address(), sshd_.port(), std::move(proxy)}, std::move(key), known_hosts(), 1, 1};
  }

  // launch::async gives the connect its own thread, so the test thread stays free to wait for
  // events and answer the prompt. The future's destructor waits for that thread, so a test that
  // stops early at an ASSERT still sees the connect finish first.
  static std::future<ConnectionResult> start(ConnectRequest r) {
    return std::async(std::launch::async, [r] { return core::block_on(connect_via_proxy(r)); });
  }
  static ConnectionResult connect(ConnectRequest r) { return core::block_on(connect_via_proxy(std::move(r))); }

  // The key text is a type, a space and the base64 blob. For "ssh-ed25519 ..." the space is at
  // index 11, so decoding starts at 12.
  PublicKey server_key() const {
    const auto text = sshd_.host_public_key();
    return *decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
  }
  // Saves the key that sshd_ offers at the time of the call. A later restart_with_new_host_key()
  // makes this entry the outdated one.
  void trust_server() { ASSERT_TRUE(append_known_host(known_hosts(), sshd_.address(), sshd_.port(), server_key())); }

  // Success becomes a string too, so one table can hold expected successes and expected error
  // texts side by side.
  static std::string failure(const ConnectionResult& r) {
    return r ? std::string("connected") : core::fmt_app_error(r.error());
  }

  // The host:port form used in the error texts, without the brackets that ssh-keygen wants for a
  // port lookup.
  std::string target() const { return sshd_.address() + ":" + std::to_string(sshd_.port()); }

  pallex::testing::TestHost host_;
  SshdFixture sshd_;
};

// Follows one unknown key through its whole life: prompt, acceptance, saved line, silent
// reconnect, listing and removal. Each step relies on the file as the step before left it.
TEST_F(Transport, FirstContactAsksTheUserAndSavesTheAcceptedKey) {
  auto pending = start(request("page-1"));
  auto prompt = host_.wait_event_named("ssh-host-key://page-1");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->payload.dump(), core::Json({{"host", sshd_.address()},
                                                {"port", sshd_.port()},
                                                {"keyType", "ssh-ed25519"},
                                                {"fingerprint", sshd_.host_key_fingerprint()},
                                                {"status", "unknown"}})
                                        .dump());
  // The page answers through the command.
  EXPECT_EQ(host_.ok("ssh_host_key_decide", {{"progressKey", "page-1"}, {"accepted", true}}), core::Json(nullptr));
  auto connected = pending.get();
  ASSERT_TRUE(connected) << failure(connected);
  EXPECT_EQ(ssh_is_connected((*connected)->handle()), 1);
  // The first answer used up the prompt, so a second one for the same key finds nothing open and
  // gets an error instead of being silently accepted.
  auto late = host_.invoke("ssh_host_key_decide", {{"progressKey", "page-1"}, {"accepted", true}});
  EXPECT_EQ(late.kind, core::Reply::Kind::Error);
  EXPECT_EQ(late.value["code"], "ssh.host_key_request_expired");

  // Only the page's own events: progress on its key, the prompt closed; nothing for the manager.
  std::vector<std::string> stages;
  for (const auto& e : host_.events_named("ssh-progress://page-1")) stages.push_back(e.payload["stage"]);
  // The comparison is exact: waiting for the user's decision adds no stage of its own, and the
  // order counts.
  EXPECT_EQ(stages, (std::vector<std::string>{"connecting", "authenticating"}));
  EXPECT_EQ(host_.events_named("connections://host-key-closed").size(), 1u);
  EXPECT_TRUE(host_.events_named("connections://host-key").empty());

  // OpenSSH finds what we saved, and the next connection asks nothing (it has no key to ask with).
  const auto found = pallex::testing::run_tool(
      "ssh-keygen", {"-F", "[" + sshd_.address() + "]:" + std::to_string(sshd_.port()), "-f", known_hosts().string()});
  // ssh-keygen prints the matching line with its key type, so finding the type shows that the
  // entry was saved for this host and port.
  EXPECT_NE(found.find("ssh-ed25519"), std::string::npos);
  EXPECT_TRUE(connect(request()));

  // The page's view of the file, and forgetting the key through it.
  const auto listed = host_.ok("known_hosts_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["host"], sshd_.address());
  EXPECT_EQ(listed[0]["port"], sshd_.port());
  EXPECT_EQ(listed[0]["fingerprint"], sshd_.host_key_fingerprint());
  EXPECT_EQ(host_.ok("known_hosts_remove", {{"entryId", listed[0]["id"]}}), core::Json(nullptr));
  EXPECT_EQ(host_.ok("known_hosts_list"), core::Json::array());
  // The listing still holds the old id, so removing it again must report that it is gone. Clearing
  // the empty file below, however, is no failure.
  EXPECT_EQ(host_.invoke("known_hosts_remove", {{"entryId", listed[0]["id"]}}).value["code"],
            "ssh.known_hosts_entry_not_found");
  EXPECT_EQ(host_.ok("known_hosts_clear"), core::Json(nullptr));
}

TEST_F(Transport, ChangedKeyShowsThePreviousFingerprintAndCanBeRejected) {
  trust_server();
  // Must be read before the restart, because afterwards the fixture reports the fingerprint of the
  // new key.
  const auto before = sshd_.host_key_fingerprint();
  sshd_.restart_with_new_host_key();
  auto pending = start(request("managed-7"));
  // A "managed-" key raises this manager event, with the prompt nested under "request", as well as
  // the event on its own key. The "page-1" prompt in the first test raises only the latter.
  auto prompt = host_.wait_event_named("connections://host-key");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->payload["requestKey"], "managed-7");
  EXPECT_EQ(prompt->payload["request"]["status"], "changed");
  EXPECT_EQ(prompt->payload["request"]["previousFingerprint"], before);
  EXPECT_EQ(prompt->payload["request"]["fingerprint"], sshd_.host_key_fingerprint());
  ASSERT_TRUE(host_.wait_event_named("ssh-host-key://managed-7"));
  // The prompt stays in this list until it is decided, which is why the list is empty again after
  // the rejection.
  EXPECT_EQ(open_host_key_prompts().size(), 1u);
  ASSERT_TRUE(decide_host_key("managed-7", false));
  EXPECT_EQ(failure(pending.get()), "ssh.host_key_rejected");
  EXPECT_TRUE(open_host_key_prompts().empty());
  EXPECT_FALSE(host_.events_named("connections://progress").empty());

  // Accepting replaces the old line in place.
  pending = start(request("managed-8"));
  ASSERT_TRUE(host_.wait_event_named("ssh-host-key://managed-8"));
  ASSERT_TRUE(decide_host_key("managed-8", true));
  EXPECT_TRUE(pending.get());
  auto listed = list_known_hosts(known_hosts());
  // A size of 1 shows that the new key did not land beside the old line.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).fingerprint, sshd_.host_key_fingerprint());
}

TEST_F(Transport, UnansweredOrUnaskablePrompts) {
  // Nobody answers this prompt, as connect() blocks the test thread, so the wait has to run out by
  // itself after 200 ms.
  ssh_timing().host_key_decision = std::chrono::milliseconds(200);
  EXPECT_EQ(failure(connect(request("page-2"))), "ssh.host_key_confirmation_timeout");
  ASSERT_TRUE(host_.wait_event_named("connections://host-key-closed"));
  EXPECT_EQ(failure(connect(request())), "ssh.host_key_confirmation_unavailable: missing progressKey");
  // A prompt withdrawn by the manager ends the wait at once.
  ssh_timing().host_key_decision = std::chrono::seconds(30);
  // With the limit raised to 30 seconds, only the withdrawal can explain a quick end. Waiting for
  // the event first makes sure that there is an open prompt to withdraw.
  auto pending = start(request("managed-9"));
  ASSERT_TRUE(host_.wait_event_named("ssh-host-key://managed-9"));
  close_host_key_prompt("managed-9");
  EXPECT_EQ(failure(pending.get()), "ssh.host_key_confirmation_unavailable: decision channel closed");
  // None of the three failed attempts may leave a key behind, or even create the file.
  EXPECT_FALSE(fs::exists(known_hosts()));
  // The page hears once that the prompt is gone, from the withdrawal or the ended check, not both.
  host_.run_main_for(std::chrono::milliseconds(50));
  int closed = 0;
  // The "page-2" prompt closed as well, so only events whose payload is this key are counted; each
  // match adds 1.
  for (const auto& e : host_.events_named("connections://host-key-closed")) closed += e.payload == "managed-9";
  EXPECT_EQ(closed, 1);
}

TEST_F(Transport, ThroughRealProxies) {
  // All cases carry a progress key but none answers a prompt, so the server key has to be known
  // already.
  trust_server();
  const auto& user = SshdFixture::user();
  const auto& pass = SshdFixture::password();
  pallex::testing::HttpConnectProxy http({{"proxyuser", "proxy-secret"}});
  pallex::testing::Socks5Proxy socks_login(true);
  pallex::testing::Socks5Proxy socks_open(false);
  // The good logins differ: the HTTP proxy has its own pair, while the SOCKS proxy takes the
  // account of the sshd fixture. The failing cases change only the password.
  const struct {
    ProxySpec proxy;
    std::string expected;
  } cases[] = {
      {{ProxySpec::Kind::Http, http.address(), http.port(), "proxyuser", "proxy-secret"}, "connected"},
      {{ProxySpec::Kind::Socks5, socks_login.address(), socks_login.port(), user, pass}, "connected"},
      {{ProxySpec::Kind::Socks5, socks_open.address(), socks_open.port(), {}, {}}, "connected"},
      {{ProxySpec::Kind::Http, http.address(), http.port(), "proxyuser", "wrong"},
       "error.fallback: ssh connect " + target() + " via HTTP CONNECT 127.0.0.1:" + std::to_string(http.port()) +
           " failed: error.fallback: proxy CONNECT to " + target() + " failed with HTTP 401"},  // tinyproxy says 401
      {{ProxySpec::Kind::Socks5, socks_login.address(), socks_login.port(), user, "wrong"},
       "error.fallback: ssh connect " + target() + " via SOCKS5 127.0.0.1:" + std::to_string(socks_login.port()) +
           " failed: error.fallback: socks5 username/password authentication rejected"},
  };
  for (const auto& c : cases) {
    auto r = connect(request("via-proxy", c.proxy));
    EXPECT_EQ(failure(r), c.expected) << c.proxy.label();
    // No secret of the proxy shows in what the page is told.
    if (!r) {
      // The bad password is literally "wrong", so the word must not turn up anywhere in the error
      // text.
      EXPECT_EQ(core::fmt_app_error(r.error()).find("wrong"), std::string::npos);
    }
  }
}

TEST_F(Transport, BytesAfterTheProxyReplyReachTheHandshake) {
  trust_server();
  // An SSH server sends its banner without being asked, so its first bytes can arrive together
  // with the proxy's reply. If the proxy step dropped them, the handshake would lack the banner
  // checked below.
  pallex::testing::EagerHttpProxy proxy(sshd_.port());
  auto r = connect(request(std::nullopt, ProxySpec{ProxySpec::Kind::Http, "127.0.0.1", proxy.port(), {}, {}}));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_NE(std::string(ssh_get_serverbanner((*r)->handle())).find("OpenSSH"), std::string::npos);
  // Once the connection is let go, the relay passes the end on and the proxy's connection ends both ways.
  EXPECT_FALSE(proxy.ended_within(std::chrono::milliseconds(100)));
  // Overwriting r drops the test's reference to the connection. The check before it ran while the
  // connection was still held, so the end seen next follows from this release.
  r = core::fail("released");
  EXPECT_TRUE(proxy.ended_within(std::chrono::seconds(10)));
}

TEST_F(Transport, ConnectFailures) {
  // Nothing listens on a port that was just found free, so the system refuses the connection at
  // once.
  const auto closed_port = pallex::testing::pick_free_port("127.0.0.1");
  auto r = connect(ConnectRequest{{"127.0.0.1", closed_port, {}}, {}, known_hosts(), 1, 1});
  EXPECT_EQ(failure(r), "error.fallback: ssh connect 127.0.0.1:" + std::to_string(closed_port) +
                            " failed: Connection refused");

  ssh_timing().handshake = std::chrono::milliseconds(300);
  // This peer has an empty script: the TCP connection succeeds, but no banner follows, so the
  // handshake limit of 300 ms ends the attempt.
  pallex::testing::ScriptedPeer silent({});
  r = connect(ConnectRequest{{"127.0.0.1", silent.port(), {}}, {}, known_hosts(), 1, 1});
  EXPECT_EQ(failure(r), "error.fallback: ssh connect 127.0.0.1:" + std::to_string(silent.port()) + " timed out");

  // Here the tunnel through the proxy does open and only the SSH handshake stalls, so the error
  // says "ssh handshake" and names the proxy.
  pallex::testing::ScriptedPeer silent_through_proxy({});
  pallex::testing::Socks5Proxy socks(false);
  r = connect(ConnectRequest{{"127.0.0.1", silent_through_proxy.port(), ProxySpec{ProxySpec::Kind::Socks5, "127.0.0.1", socks.port(), {}, {}}},
                             {}, known_hosts(), 1, 1});
  EXPECT_EQ(failure(r), "error.fallback: ssh handshake 127.0.0.1:" + std::to_string(silent_through_proxy.port()) +
                            " via SOCKS5 127.0.0.1:" + std::to_string(socks.port()) + " timed out");

  // A line break in the host could add header lines to the CONNECT request. The NUL case passes
  // its length of 3, since the literal alone would end after "a".
  for (const std::string& bad : std::vector<std::string>{"host\r\nX-Injected: 1", std::string("a\0b", 3), "tab\there"}) {
    r = connect(ConnectRequest{{bad, 22, ProxySpec{ProxySpec::Kind::Http, "127.0.0.1", 1, {}, {}}}, {}, known_hosts(), 1, 1});
    EXPECT_EQ(failure(r), "error.fallback: ssh connect refused: the target host holds control characters");
  }
  // No host name is that long: refused without a lookup, and the reply stays short.
  r = connect(ConnectRequest{{std::string(1 << 20, 'h'), 22, {}}, {}, known_hosts(), 1, 1});
  // The name is 1 << 20, that is 1048576 bytes; the error gives the limit and leaves the name out.
  EXPECT_EQ(failure(r), "error.fallback: ssh connect refused: the target host is longer than 255 bytes");
}

TEST_F(Transport, WatchEndsTheSessionWhenItsTransportGoes) {
  trust_server();
  // Set before the watch starts. At 50 ms, the 300 ms check for a living session below lasts six
  // times as long as this setting.
  ssh_timing().transport_watch = std::chrono::milliseconds(50);
  // Held by pointer so that the test can destroy the proxy while the session is still open.
  auto socks = std::make_unique<pallex::testing::Socks5Proxy>(false);
  auto r = connect(request(std::nullopt, ProxySpec{ProxySpec::Kind::Socks5, "127.0.0.1", socks->port(), {}, {}}));
  ASSERT_TRUE(r) << failure(r);
  std::shared_ptr<SshConnection> connection = *r;

  // The callbacks hold both variables by reference. A promise can be set only once, so a second
  // call of the close callback would throw instead of passing unnoticed.
  std::promise<void> closed;
  std::atomic<bool> ended{false};
  core::spawn_task(watch_session_transport(
      connection, [&] { return ended.load(); },
      [&]() -> core::Task<void> {
        closed.set_value();
        co_return;
      }));
  auto fired = closed.get_future();
  EXPECT_EQ(fired.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // alive: no end
  socks.reset();  // the proxy goes, and the transport with it
  EXPECT_EQ(fired.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Tells the watch, through its first callback, that the session is over.
  ended = true;
}

}  // namespace
}  // namespace pallex::ssh
