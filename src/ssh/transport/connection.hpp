#pragma once
// One SSH client session over a TCP stream of our own, driven non-blocking on
// its own strand. libssh never opens a socket or reads a configuration or
// known_hosts file here: it gets our connected descriptor.
//
// Only code running on `strand()` touches `handle()`; a coroutine elsewhere
// hops over with `core::run_on(connection.strand(), task)`.

#include "core/event_loops.hpp"
#include "core/runtime.hpp"

#include <libssh/libssh.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pallex::ssh {

// The thread a connection runs on: an event loop of its own, so that the
// socket's readiness, libssh's reads and the channel work they set off never
// change threads; and the strand on it where the connection's code runs.
struct ConnectionLoop {
  ConnectionLoop();
  core::EventLoopLease lease;
  boost::asio::strand<boost::asio::any_io_executor> strand;
};

class SshConnection {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Takes a connected stream socket's descriptor (owned from now on) and a fresh
  // libssh session, on the loop whose strand has been driving the connect.
  SshConnection(ConnectionLoop loop, int socket_fd, ssh_session session, std::string host, std::uint16_t port);
  // Disconnects, frees the session, then closes the socket (libssh does not own it).
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  ssh_session handle() const { return session_; }
  const Strand& strand() const { return strand_; }
  // The hop's target as the connection names it (not the proxy).
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // Waits until the socket can move what libssh wants next: writable when it has
  // output pending (once in a row), else readable. On the strand.
  core::Task<void> wait_io();

  // Whether input that libssh has not read yet waits in the read-ahead of its
  // descriptor, where no wait for the socket sees it. Waits for readability end
  // at once while it does. On the strand.
  bool input_read_ahead() const;

  // Waits until the socket is readable, or writable; the wait's error, if any
  // (operation_aborted when cancelled). On the strand.
  core::Task<boost::system::error_code> wait_readable();
  core::Task<boost::system::error_code> wait_writable();

  // Shuts the socket down both ways (any thread): libssh's next read or write fails.
  void force_close();

  // Calls `step` (a libssh call in non-blocking mode) until it returns something
  // other than `again`, waiting for the socket in between; returns the last value.
  template <class Step>
  core::Task<int> drive(Step step, int again = SSH_AGAIN) {
    for (;;) {
      const int rc = step();
      if (rc != again) co_return rc;
      co_await wait_io();
    }
  }

  // Whether the peer is still there as far as libssh and the socket know.
  bool transport_open() const;

  // The socket's descriptor (owned here).
  int native_handle() { return socket_.native_handle(); }

 private:
  core::EventLoopLease loop_;
  Strand strand_;
  boost::asio::posix::stream_descriptor socket_;
  ssh_session session_;
  std::string host_;
  std::uint16_t port_;
  bool waited_for_write_ = false;
};

// Runs `teardown` (libssh calls that close or free sessions and channels: they
// need OpenSSL) unless the process is exiting, when OpenSSL tears itself down
// and whatever task threads still let go of is left to the kernel. An exit
// that starts meanwhile waits for the teardown. Returns whether it ran.
bool run_libssh_teardown(const std::function<void()>& teardown);

}  // namespace pallex::ssh
