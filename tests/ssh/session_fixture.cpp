#include "session_fixture.hpp"

#include "core/base64.hpp"
#include "ssh/auth/authenticate.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/transport/connect.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace pallex::ssh::testing {

std::shared_ptr<SshSession> open_password_session(const std::string& host, std::uint16_t port,
                                                  const std::string& host_key_base64, const std::filesystem::path& dir,
                                                  const std::string& user, const std::string& password,
                                                  SessionOptions options) {
  const auto known_hosts = dir / ("session_known_hosts_" + std::to_string(port));
  const auto key = decode_public_key_blob(*core::base64_decode(host_key_base64));
  if (!key || !append_known_host(known_hosts, host, port, *key))
    throw std::runtime_error("cannot trust the test server's key");
  ConnectRequest request{{host, port, std::nullopt}, std::nullopt, known_hosts, 1, 1};
  auto connected = core::block_on(connect_via_proxy(std::move(request)));
  if (!connected) throw std::runtime_error("handshake failed: " + core::fmt_app_error(connected.error()));
  auto connection = std::move(*connected);
  auto login = core::block_on(core::run_on(
      connection->strand(), authenticate_ssh_session(*connection, user, "jump hop 1/1", PasswordAuth{password})));
  if (!login) throw std::runtime_error("login failed: " + core::fmt_app_error(login.error()));
  return register_ssh_session(std::move(connection), {}, options);
}

std::shared_ptr<SshSession> open_test_session(const pallex::testing::SshdFixture& sshd, const std::string& host,
                                              std::uint16_t port, SessionOptions options) {
  const auto text = sshd.host_public_key();
  return open_password_session(host, port, text.substr(text.find(' ') + 1), sshd.dir().path(),
                               pallex::testing::SshdFixture::user(), pallex::testing::SshdFixture::password(), options);
}

bool all_channel_slots_back(SshSession& session) {
  for (int i = 0; i < 250; ++i) {
    if (session.channel_permits().in_use() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pallex::ssh::testing
