// A hop as the connection building makes it: transport (direct or through a
// real proxy), host-key check, then one login method — a key file, the agent,
// or a password fetched from the vault on a real Secret Service.
#include "fixtures/proxies.hpp"
#include "fixtures/ssh_agent.hpp"
#include "fixtures/sshd.hpp"
#include "ssh/auth/auth_method.hpp"
#include "ssh/auth/authenticate.hpp"
#include "ssh/auth/vault.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/transport/connect.hpp"
#include "ssh/transport/hop_chain.hpp"
#include "support/private_keyring.hpp"
#include "support/test_host.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;

// Logs in to a local sshd over four transports with three login methods, then checks the error
// texts of refused logins. SetUp gives the server, the agent, the host-key file and the vault
// matching data. Each test then calls hop, which resolves the login method, connects and
// authenticates, and hands back the first error it meets. Vault entries and SSH_AUTH_SOCK are
// shared by the whole process, so this initializer asks for the private keyring ahead of the
// tests, before SetUp writes any password.
const bool keyring = (pallex::testing::use_private_keyring(), true);

class EndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and googletest skips the test body, so no hop runs with half
  // the data in place.
  void SetUp() override {
    key_ = pallex::testing::make_key_pair(keys_.path(), "id_ed25519");
    sshd_.authorize(pallex::testing::first_line(key_.string() + ".pub"));
    // The agent gets a key pair of its own, and key_ is never added to it. An agent login
    // therefore can't succeed by way of the key file's pair, nor the other way round.
    agent_key_ = pallex::testing::make_key_pair(keys_.path(), "agent_key", "rsa", "", {"-b", "2048"});
    sshd_.authorize(pallex::testing::first_line(agent_key_.string() + ".pub"));
    agent_.add(agent_key_);
    ::setenv("SSH_AUTH_SOCK", agent_.socket_path().c_str(), 1);
    const auto text = sshd_.host_public_key();
    // The public key text is a type name, a space and the base64 blob. For a text starting with
    // "ssh-ed25519 " the space is at 11, so decoding starts at 12.
    const auto host_key = decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
    ASSERT_TRUE(append_known_host(known_hosts(), sshd_.address(), sshd_.port(), *host_key));
    ASSERT_TRUE(vault().set("e2e-password", SshdFixture::password()));
    ASSERT_TRUE(vault().set("e2e-wrong", "not-the-password"));
  }
  // Runs before the members are destroyed, so the variable no longer names the agent's socket when
  // agent_ goes away.
  void TearDown() override { ::unsetenv("SSH_AUTH_SOCK"); }

  std::filesystem::path known_hosts() const { return host_.data_dir() / "known_hosts"; }

  // Connects through `proxy` and logs in with the method the auth settings name,
  // as a host reached directly.
  core::Result<void> hop(std::optional<ProxySpec> proxy, const HostAuth& auth) {
    // Resolving comes first, so settings that can't be resolved return their error before any
    // connection is opened.
    auto method = resolve_auth_method(auth);
    if (!method) return std::move(method).error();
    ConnectRequest request{{sshd_.address(), sshd_.port(), std::move(proxy)}, "e2e", known_hosts(), 1, 1};
    auto connected = core::block_on(connect_via_proxy(std::move(request)));
    if (!connected) return std::move(connected).error();
    auto connection = *connected;
    // Authentication runs on the connection's own strand. block_on returns only when it has
    // finished, so the local connection outlives the reference passed in.
    return core::block_on(core::run_on(
        connection->strand(),
        authenticate_ssh_session(*connection, SshdFixture::user(), hop_label(1, 1, sshd_.address()), std::move(*method))));
  }

  static HostAuth key_auth(const std::filesystem::path& path) {
    HostAuth a;
    a.type = "key";
    a.key_path = path.string();
    return a;
  }
  static HostAuth password_auth(std::string id) {
    HostAuth a;
    a.type = "password";
    a.password_id = std::move(id);
    return a;
  }
  static HostAuth agent_auth() {
    HostAuth a;
    a.type = "agent";
    return a;
  }

  // Destruction runs in reverse order: the agent and sshd go before the key folder and the test
  // host they were set up with.
  pallex::testing::TestHost host_;
  pallex::testing::TempDir keys_;
  std::filesystem::path key_, agent_key_;
  SshdFixture sshd_;
  pallex::testing::SshAgentFixture agent_;
};

TEST_F(EndToEnd, EveryMethodLogsInDirectlyAndThroughEveryProxyKind) {
  pallex::testing::HttpConnectProxy http(pallex::testing::ProxyCredentials{"proxyuser", "proxy-secret"});
  pallex::testing::Socks5Proxy socks_login(true);
  pallex::testing::Socks5Proxy socks_open(false);
  // Four routes times three login methods make 12 hops, and at two progress events each the test
  // expects 24.
  const std::optional<ProxySpec> routes[] = {
      std::nullopt,
      ProxySpec{ProxySpec::Kind::Http, http.address(), http.port(), "proxyuser", "proxy-secret"},
      ProxySpec{ProxySpec::Kind::Socks5, socks_login.address(), socks_login.port(), SshdFixture::user(),
                SshdFixture::password()},
      ProxySpec{ProxySpec::Kind::Socks5, socks_open.address(), socks_open.port(), std::nullopt, std::nullopt},
  };
  // Failures are collected, not asserted one by one, so a broken combination doesn't hide the
  // others and the final comparison prints them all.
  std::vector<std::string> failures;
  ::testing::internal::CaptureStderr();
  for (const auto& route : routes) {
    const std::string via = route ? route->label() : "direct";
    for (const auto& [name, auth] : {std::pair{"key", key_auth(key_)}, std::pair{"agent", agent_auth()},
                                     std::pair{"vault password", password_auth("e2e-password")}}) {
      auto r = hop(route, auth);
      if (!r) failures.push_back(via + ", " + name + ": " + core::fmt_app_error(r.error()));
    }
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Each hop reported its two transport stages, and neither an event nor the
  // log carries a secret.
  EXPECT_EQ(host_.events_named("ssh-progress://e2e").size(), 2u * 12u);
  // The sshd password serves both the vault login and the SOCKS5 login, while "proxy-secret" is
  // used on the HTTP route alone.
  for (const std::string& secret : {SshdFixture::password(), std::string("proxy-secret")}) {
    for (const auto& e : host_.events()) EXPECT_EQ(e.payload.dump().find(secret), std::string::npos) << e.name;
    EXPECT_EQ(logged.find(secret), std::string::npos) << "standard error:\n" << logged;
  }
}

TEST_F(EndToEnd, WrongSecretsFailWithTheirTextsThroughAProxy) {
  pallex::testing::Socks5Proxy socks(false);
  const ProxySpec proxy{ProxySpec::Kind::Socks5, socks.address(), socks.port(), std::nullopt, std::nullopt};
  // This key is never passed to authorize, so sshd has to refuse it although the file itself is a
  // valid key.
  const auto stranger = pallex::testing::make_key_pair(keys_.path(), "stranger");
  const struct {
    HostAuth auth;
    std::string expected;
  } cases[] = {
      {password_auth("e2e-wrong"), "error.fallback: password authentication failed"},
      {key_auth(stranger), "error.fallback: key authentication failed (" + stranger.string() + ")"},
      {password_auth("e2e-absent"), "ssh.password_missing_in_vault"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = hop(proxy, c.auth);
    // Capturing ends before the assertions, since a fatal one would leave the test with standard
    // error still redirected.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(core::fmt_app_error(r.error()), c.expected);
    // A refused secret is no more shown than an accepted one.
    EXPECT_EQ(logged.find("not-the-password"), std::string::npos) << "standard error:\n" << logged;
  }
}

}  // namespace
}  // namespace pallex::ssh
