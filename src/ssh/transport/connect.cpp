#include "ssh/transport/connect.hpp"

#include "core/async/timeout.hpp"
#include "platform/read_ahead.hpp"
#include "ssh/failure_text.hpp"
#include "ssh/host_keys/host_key_check.hpp"
#include "ssh/libssh_error.hpp"
#include "ssh/limits.hpp"
#include "ssh/transport/progress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <algorithm>
#include <optional>

namespace pallex::ssh {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

using ConnectionResult = core::Result<std::shared_ptr<SshConnection>>;

// A host name is at most 253 bytes (an address literal is shorter still).
constexpr std::size_t kHostNameMaxBytes = 255;

// Why a target host cannot be connected to as given, or nothing.
std::optional<std::string> target_host_problem(std::string_view host) {
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "the target host holds control characters";
  if (host.size() > kHostNameMaxBytes)
    return "the target host is longer than " + std::to_string(kHostNameMaxBytes) + " bytes";
  return std::nullopt;
}

// A libssh session over our descriptor that reads no configuration or
// known_hosts file of its own and never blocks.
//
// libssh closes the descriptor it is given when the transport fails and when
// it disconnects, so it gets a duplicate of its own: the one our socket object
// holds is then closed exactly once, by us. Closing a number twice would close
// (or shut down) whichever new connection took that number meanwhile.
ssh_session new_client_session(int fd) {
  const int libssh_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (libssh_fd < 0) return nullptr;
  // libssh reads its socket 4 KiB a call, a poll and a recv each: read ahead for it.
  platform::enable_read_ahead(libssh_fd);
  ssh_session s = ssh_new();
  if (!s) {
    ::close(libssh_fd);
    return nullptr;
  }
  bool process_config = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  socket_t sock = libssh_fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_set_blocking(s, 0);
  return s;
}

// Runs the key exchange; the error text of libssh on failure.
core::Task<core::Result<std::shared_ptr<SshConnection>>> handshake(ConnectionLoop loop, int fd, std::string host,
                                                                   std::uint16_t port) {
  ssh_session session = new_client_session(fd);
  if (!session) {
    ::close(fd);
    co_return core::fail("cannot create an SSH session");
  }
  // The session ends on its own strand, whichever thread lets go of it last.
  std::shared_ptr<SshConnection> connection(new SshConnection(std::move(loop), fd, session, std::move(host), port),
                                            [](SshConnection* c) { asio::post(c->strand(), [c] { delete c; }); });
  const int rc = co_await connection->drive([&] { return ssh_connect(session); });
  if (rc != SSH_OK) co_return core::fail(libssh_error(session));
  // libssh turned the socket blocking while it connected; later channel writes must not stall.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  co_return connection;
}

core::Task<core::Result<std::shared_ptr<SshConnection>>> direct(ConnectionLoop loop, std::string host,
                                                                std::uint16_t port) {
  auto [ec, socket] = co_await connect_tcp(host, port);
  if (ec) co_return core::fail(ec.message());
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return co_await handshake(std::move(loop), socket.release(), std::move(host), port);
}

// The two sockets of a proxy relay, shared by its two directions (both run on
// the relay's strand) and closed when the last direction lets go.
struct RelayEnds {
  tcp::socket upstream;
  asio::local::stream_protocol::socket local;
  ~RelayEnds() {
    boost::system::error_code ignored;
    upstream.close(ignored);
    local.close(ignored);
  }
};

// Copies one direction. At the end of `from`'s data the sending side of `to`
// is shut down and the other direction goes on until its own end; a failed
// read or write closes both sockets, which ends the other direction too.
template <class From, class To>
core::Task<void> copy_direction(std::shared_ptr<RelayEnds> ends, From& from, To& to) {
  std::array<char, 65536> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    if (rec == asio::error::eof) {
      to.shutdown(To::shutdown_send, ignored);
      co_return;
    }
    if (!rec) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (!wec) continue;
    }
    ends->upstream.close(ignored);
    ends->local.close(ignored);
    co_return;
  }
}

// Carries bytes between the proxy socket and libssh's end of a socket pair,
// starting with what the proxy already sent past its reply. Each direction is
// a task of its own on this strand; no race cancels one from the other.
core::Task<void> relay(tcp::socket upstream, asio::local::stream_protocol::socket local, std::string early) {
  auto ends = std::make_shared<RelayEnds>(std::move(upstream), std::move(local));
  auto [ec, n] = co_await asio::async_write(ends->local, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  const auto strand = co_await asio::this_coro::executor;
  asio::co_spawn(strand, copy_direction(ends, ends->upstream, ends->local), asio::detached);
  asio::co_spawn(strand, copy_direction(ends, ends->local, ends->upstream), asio::detached);
}

// The descriptor libssh gets for a tunnel: the proxy socket itself, or, when
// the proxy sent more than its reply, a socket pair fed by a relay.
core::Result<int> tunnel_descriptor(ProxyTunnel tunnel) {
  if (tunnel.early_bytes.empty()) return tunnel.socket.release();
  const auto ex = tunnel.socket.get_executor();
  asio::local::stream_protocol::socket ours(ex), theirs(ex);
  boost::system::error_code ec;
  asio::local::connect_pair(ours, theirs, ec);
  if (ec) return core::fail(ec.message());
  core::spawn_task(relay(std::move(tunnel.socket), std::move(theirs), std::move(tunnel.early_bytes)), "proxy relay");
  return ours.release();
}

// The check of the server's key against known_hosts, asking the page when it is new or changed.
core::Task<core::Result<void>> check_host_key(const SshConnection& connection, const ConnectRequest& request) {
  auto key = server_public_key(connection.handle());
  if (!key) co_return std::move(key).error();
  // A named argument: g++ 12 destroys a braced temporary argument of a coroutine twice.
  HostKeyCheck check{request.target.host, request.target.port, request.known_hosts_path, request.request_key};
  co_return co_await check_server_key(std::move(check), std::move(*key));
}

core::Task<ConnectionResult> connect_on_strand(ConnectionLoop loop, ConnectRequest request) {
  const auto& target = request.target;
  const std::string t = target.host + ":" + std::to_string(target.port);
  const auto limit = ssh_timing().handshake;
  std::shared_ptr<SshConnection> connection;
  if (!target.proxy) {
    auto done = co_await core::async::with_timeout(direct(std::move(loop), target.host, target.port), limit);
    if (!done) co_return core::fail("ssh connect " + t + " timed out");
    if (!*done) co_return core::fail("ssh connect " + t + " failed: " + failure_text(done->error()));
    connection = std::move(**done);
  } else {
    const std::string via = " via " + target.proxy->label();
    auto tunnel = co_await open_proxy_tunnel(*target.proxy, target.host, target.port);
    if (!tunnel)
      co_return core::fail("ssh connect " + t + via + " failed: " + core::fmt_app_error(tunnel.error()));
    auto fd = tunnel_descriptor(std::move(*tunnel));
    if (!fd) co_return core::fail("ssh handshake " + t + via + " failed: " + failure_text(fd.error()));
    auto done = co_await core::async::with_timeout(handshake(std::move(loop), *fd, target.host, target.port), limit);
    if (!done) co_return core::fail("ssh handshake " + t + via + " timed out");
    if (!*done) co_return core::fail("ssh handshake " + t + via + " failed: " + failure_text(done->error()));
    connection = std::move(**done);
  }

  auto trusted = co_await check_host_key(*connection, request);
  if (!trusted) co_return std::move(trusted).error();
  co_return connection;
}

core::Task<ConnectionResult> stream_on_strand(ConnectionLoop loop, int fd, ConnectRequest request,
                                              std::string label) {
  auto done = co_await core::async::with_timeout(
      handshake(std::move(loop), fd, request.target.host, request.target.port), ssh_timing().handshake);
  if (!done) co_return core::fail(label + ": handshake timed out");
  if (!*done) co_return core::fail(label + ": handshake failed: " + failure_text(done->error()));
  auto connection = std::move(**done);
  auto trusted = co_await check_host_key(*connection, request);
  if (!trusted) co_return std::move(trusted).error();
  co_return connection;
}

}  // namespace

core::Task<ConnectionResult> connect_via_proxy(ConnectRequest request) {
  const auto& target = request.target;
  if (const auto problem = target_host_problem(target.host)) co_return core::fail("ssh connect refused: " + *problem);
  auto progress = [&](const char* stage) {
    if (request.request_key)
      emit_ssh_progress(*request.request_key,
                        SshProgress{request.hop, request.total, "", "", target.host, target.port, stage});
  };
  progress("connecting");
  ConnectionLoop loop;
  const auto strand = loop.strand;
  auto connected = co_await core::run_on(strand, connect_on_strand(std::move(loop), request));
  if (connected) progress("authenticating");
  co_return connected;
}

core::Task<ConnectionResult> connect_over_stream(int stream_fd, ConnectRequest request, std::string label) {
  if (const auto problem = target_host_problem(request.target.host)) {
    ::close(stream_fd);
    co_return core::fail(label + ": handshake failed: " + *problem);
  }
  ConnectionLoop loop;
  const auto strand = loop.strand;
  co_return co_await core::run_on(strand, stream_on_strand(std::move(loop), stream_fd, std::move(request), std::move(label)));
}

core::Task<void> watch_session_transport(std::weak_ptr<SshConnection> weak, std::function<bool()> ended,
                                         std::function<core::Task<void>()> on_closed) {
  for (;;) {
    if (ended()) co_return;
    auto connection = weak.lock();
    if (!connection) co_return;
    auto check = [](std::shared_ptr<SshConnection> c) -> core::Task<bool> { co_return c->transport_open(); };
    const bool open = co_await core::run_on(connection->strand(), check(connection));
    connection.reset();
    if (!open) {
      co_await on_closed();
      co_return;
    }
    co_await core::async::sleep_for(ssh_timing().transport_watch);
  }
}

}  // namespace pallex::ssh
