#include "ssh/transport/connection.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>

namespace pallex::ssh {

SshConnection::SshConnection(Strand strand, int socket_fd, ssh_session session, std::string host, std::uint16_t port)
    : strand_(std::move(strand)), socket_(strand_, socket_fd), session_(session), host_(std::move(host)), port_(port) {}

SshConnection::~SshConnection() {
  if (session_) {
    // ssh_free alone would close our descriptor behind the socket's back.
    ssh_disconnect(session_);
    ssh_free(session_);
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

core::Task<void> SshConnection::wait_io() {
  using boost::asio::posix::stream_descriptor;
  // libssh can keep SSH_WRITE_PENDING set with nothing left to write; waiting
  // for write readiness twice in a row would then spin.
  const bool write_pending = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  if (write_pending && !waited_for_write_) {
    waited_for_write_ = true;
    co_await socket_.async_wait(stream_descriptor::wait_write, boost::asio::use_awaitable);
    co_return;
  }
  waited_for_write_ = false;
  co_await socket_.async_wait(stream_descriptor::wait_read, boost::asio::use_awaitable);
}

core::Task<void> SshConnection::wait_readable() {
  co_await socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
}

core::Task<void> SshConnection::wait_writable() {
  co_await socket_.async_wait(boost::asio::posix::stream_descriptor::wait_write, boost::asio::use_awaitable);
}

void SshConnection::force_close() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

bool SshConnection::transport_open() const {
  if (!session_ || ssh_is_connected(session_) == 0) return false;
  pollfd p{};
  p.fd = const_cast<boost::asio::posix::stream_descriptor&>(socket_).native_handle();
  p.events = POLLRDHUP;
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace pallex::ssh
