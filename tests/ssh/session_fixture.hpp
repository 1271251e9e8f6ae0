#pragma once
// A registered SSH session to a test sshd, logged in as the test user with
// its password, the way the connection builder makes one.

#include "fixtures/sshd.hpp"
#include "ssh/session/session_registry.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace pallex::ssh::testing {

// Connects to host:port (the server itself, or a relay in front of it) trusting
// `sshd`'s key there, logs in and registers the session. Throws on failure.
std::shared_ptr<SshSession> open_test_session(const pallex::testing::SshdFixture& sshd, const std::string& host,
                                              std::uint16_t port, SessionOptions options = {});
inline std::shared_ptr<SshSession> open_test_session(const pallex::testing::SshdFixture& sshd,
                                                     SessionOptions options = {}) {
  return open_test_session(sshd, sshd.address(), sshd.port(), options);
}

// The same for any server on host:port whose host key blob is `host_key_base64`,
// logging in as `user` with `password`; the known_hosts file goes into `dir`.
std::shared_ptr<SshSession> open_password_session(const std::string& host, std::uint16_t port,
                                                  const std::string& host_key_base64, const std::filesystem::path& dir,
                                                  const std::string& user, const std::string& password,
                                                  SessionOptions options = {});

// Waits (up to a few seconds) until every channel slot of the session is back:
// a released channel gives its slot back from a task of its own, after its close.
bool all_channel_slots_back(SshSession& session);

}  // namespace pallex::ssh::testing
