#include "ssh/transport/connection.hpp"

#include "platform/read_ahead.hpp"
#include "ssh/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <poll.h>
#include <cstdlib>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pallex::ssh {
namespace {

bool same_socket(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// libssh's goodbye needs OpenSSL, which tears itself down when the process
// exits, while task threads may still let go of connections. Once the process
// exits, a connection's libssh session is left to the kernel. Never destroyed:
// task threads may touch it during the exit.
struct ExitGuard {
  std::shared_mutex mutex;
  bool exiting = false;
};

ExitGuard& exit_guard() {
  static auto* guard = [] {
    auto* g = new ExitGuard();
    // The exit is marked when OpenSSL starts its own teardown (its stop
    // handlers run before it frees anything, and its exit handler can run
    // before ours) and when the process starts to exit. Marking waits for
    // teardowns already under way.
    constexpr auto mark_exiting = [] {
      std::unique_lock lock(exit_guard().mutex);
      exit_guard().exiting = true;
    };
    OPENSSL_init_crypto(0, nullptr);
    OPENSSL_atexit(mark_exiting);
    std::atexit(mark_exiting);
    return g;
  }();
  return *guard;
}

}  // namespace

ConnectionLoop::ConnectionLoop() : strand(boost::asio::make_strand(lease.executor())) {}

SshConnection::SshConnection(ConnectionLoop loop, int socket_fd, ssh_session session, std::string host,
                             std::uint16_t port)
    : loop_(std::move(loop.lease)),
      strand_(std::move(loop.strand)),
      socket_(strand_, socket_fd),
      session_(session),
      host_(std::move(host)),
      port_(port) {
  exit_guard();
}

bool run_libssh_teardown(const std::function<void()>& teardown) {
  std::shared_lock exit_lock(exit_guard().mutex);
  if (exit_guard().exiting) return false;
  teardown();
  return true;
}

SshConnection::~SshConnection() {
  if (session_) {
    run_libssh_teardown([this] {
      // libssh works on a duplicate of our descriptor. It closes that duplicate
      // itself when the transport fails, but not when it disconnects or is freed.
      // The number is closed here only while it still names our socket (same
      // inode): once libssh closed it, another connection may have taken it.
      // Our own descriptor keeps the socket, and so its inode, alive meanwhile.
      const socket_t libssh_fd = ssh_get_fd(session_);
      ssh_disconnect(session_);
      ssh_free(session_);
      if (libssh_fd != SSH_INVALID_SOCKET && same_socket(libssh_fd, socket_.native_handle())) ::close(libssh_fd);
    });
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool SshConnection::input_read_ahead() const {
  return session_ && platform::read_ahead_buffered(ssh_get_fd(session_)) > 0;
}

// Every wait completes with an error code instead of throwing it: a race
// cancels its losers at every wake of the actor, and an exception for each
// would cost more than the wait.
core::Task<void> SshConnection::wait_io() {
  using namespace boost::asio::experimental::awaitable_operators;
  using boost::asio::posix::stream_descriptor;
  constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);
  if (input_read_ahead()) co_return;
  // The wait also ends after a short interval, so that its caller looks at
  // the session again even when the socket stays quiet: a session that was
  // disconnected meanwhile (its channels freed inside libssh) is noticed, and
  // so is input libssh read but left unprocessed.
  boost::asio::steady_timer repoll(strand_, ssh_timing().libssh_repoll);
  // libssh can keep SSH_WRITE_PENDING set with nothing left to write; waiting
  // for write readiness twice in a row would then spin.
  const bool write_pending = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  if (write_pending && !waited_for_write_) {
    auto r = co_await (socket_.async_wait(stream_descriptor::wait_write, no_throw) || repoll.async_wait(no_throw));
    // Noted only once the wait happened: a wait cancelled by a race (the hop
    // pump races this against its local socket) must not turn the next one
    // into a read wait while output is still queued.
    waited_for_write_ = r.index() == 0 && !std::get<0>(std::get<0>(r));
    co_return;
  }
  waited_for_write_ = false;
  co_await (socket_.async_wait(stream_descriptor::wait_read, no_throw) || repoll.async_wait(no_throw));
}

core::Task<boost::system::error_code> SshConnection::wait_readable() {
  if (input_read_ahead()) co_return boost::system::error_code{};
  auto [ec] = co_await socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

core::Task<boost::system::error_code> SshConnection::wait_writable() {
  auto [ec] = co_await socket_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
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
