#include "login_session.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>

#include <stdexcept>

namespace pallex::ssh::testing {

std::unique_ptr<SshConnection> connect_for_login(const pallex::testing::SshdFixture& sshd) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(core::task_executor());
  asio::ip::tcp::socket socket(strand);
  socket.connect({asio::ip::make_address(sshd.address()), sshd.port()});
  ssh_session session = ssh_new();
  const int fd = socket.native_handle();
  const int port = sshd.port();
  const bool no = false;
  ssh_options_set(session, SSH_OPTIONS_FD, &fd);
  ssh_options_set(session, SSH_OPTIONS_HOST, sshd.address().c_str());
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(session) != SSH_OK) {
    const std::string why = ssh_get_error(session);
    ssh_free(session);
    throw std::runtime_error("handshake failed: " + why);
  }
  // libssh made the socket blocking for the handshake.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ssh_set_blocking(session, 0);
  return std::make_unique<SshConnection>(strand, std::move(socket), session, sshd.address(), sshd.port());
}

core::Result<void> login(SshConnection& hop, AuthMethod method, const std::string& user) {
  return core::block_on(core::run_on(hop.strand(), authenticate_ssh_session(hop, user, "jump hop 1/1", std::move(method))));
}

}  // namespace pallex::ssh::testing
