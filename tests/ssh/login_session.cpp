/*
 * Gives the login tests a connection that has finished its handshake with a test sshd, and
 * authenticates on it. Both steps block the calling thread until the asynchronous work has ended.
 */
#include "login_session.hpp"

#include "core/base64.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/transport/connect.hpp"

#include <stdexcept>

namespace pallex::ssh::testing {

std::shared_ptr<SshConnection> connect_for_login(const pallex::testing::SshdFixture& sshd) {
  // The server is trusted up front, so the transport asks nothing.
  const auto known_hosts = sshd.dir() / "client_known_hosts";
  const auto text = sshd.host_public_key();
  const auto key = decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
  // The order matters: a key that did not decode stops the condition before *key is reached.
  if (!key || !append_known_host(known_hosts, sshd.address(), sshd.port(), *key))
    throw std::runtime_error("cannot trust the test server's key");
  ConnectRequest request{{sshd.address(), sshd.port(), std::nullopt}, std::nullopt, known_hosts, 1, 1};
  auto connected = core::block_on(connect_via_proxy(std::move(request)));
  if (!connected) throw std::runtime_error("handshake failed: " + core::fmt_app_error(connected.error()));
  return std::move(*connected);
}

core::Result<void> login(SshConnection& hop, AuthMethod method, const std::string& user) {
  // The task runs on the hop's strand, while block_on keeps this call, and so the references to
  // hop and user, alive until the result is there.
  return core::block_on(core::run_on(hop.strand(), authenticate_ssh_session(hop, user, "jump hop 1/1", std::move(method))));
}

}  // namespace pallex::ssh::testing
