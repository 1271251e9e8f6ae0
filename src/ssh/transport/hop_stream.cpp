#include "ssh/transport/hop_stream.hpp"
#include "ssh/libssh_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace pallex::ssh {
namespace asio = boost::asio;
namespace {

// Bytes moved per read in either direction; one buffer per pump.
constexpr std::size_t kHopPumpChunk = 32 * 1024;
constexpr const char* kOriginatorHost = "127.0.0.1";

// Owns a channel of the hop's session; freed on the hop's strand, where the pump runs.
struct Channel {
  ssh_channel handle = nullptr;
  explicit Channel(ssh_channel h) : handle(h) {}
  Channel(const Channel&) = delete;
  ~Channel() {
    if (handle) run_libssh_teardown([h = handle] { ssh_channel_free(h); });
  }
  // A disconnect of the hop (cancellable_connect) frees every channel of its
  // session inside libssh: after any wait, look before touching the handle.
  bool usable(const SshConnection& via) {
    if (handle && ssh_is_connected(via.handle()) == 0) handle = nullptr;
    return handle != nullptr;
  }
};

// Writes all of `data` to the channel, waiting for window as needed.
asio::awaitable<bool> write_channel(SshConnection& via, Channel& channel, const char* data, std::size_t size) {
  while (size > 0) {
    if (!channel.usable(via)) co_return false;
    ssh_channel ch = channel.handle;
    const int n = ssh_channel_write(ch, data, static_cast<std::uint32_t>(size));
    if (n < 0 && n != SSH_AGAIN) co_return false;
    if (n <= 0) {
      co_await via.wait_io();
      if (!channel.usable(via) || ssh_channel_poll(channel.handle, 0) == SSH_ERROR) co_return false;  // takes in window adjustments
      continue;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  co_return true;
}

// One pump: two loops on the hop's strand, one per direction, so that neither
// direction ever waits inside a race with the other. Either loop ending ends both.
struct Pump {
  std::shared_ptr<SshConnection> via;
  std::unique_ptr<Channel> channel;
  // A socket, not a bare descriptor: its writes never raise SIGPIPE when the
  // next hop's end is already closed.
  asio::local::stream_protocol::socket local;
  std::shared_ptr<HopCarrier> carrier = std::make_shared<HopCarrier>();
  bool done = false;

  Pump(std::shared_ptr<SshConnection> v, std::unique_ptr<Channel> c, int fd)
      : via(std::move(v)), channel(std::move(c)), local(via->strand(), asio::local::stream_protocol(), fd) {}
  // The channel is freed only while the hop's session still owns it.
  ~Pump() { channel->usable(*via); }

  void finish() {
    if (!done) carrier->ended.notify();
    done = true;
    boost::system::error_code ignored;
    local.close(ignored);  // ends the other loop's wait on the local end
  }
};

// Channel to local: everything libssh holds goes out, then a wait for the hop's socket.
asio::awaitable<void> pump_down(std::shared_ptr<Pump> p) {
  std::array<char, kHopPumpChunk> buf;
  while (!p->done && p->channel->usable(*p->via)) {
    // libssh reads at most 4 KiB a call: read on until it has nothing.
    const int n = ssh_channel_read_nonblocking(p->channel->handle, buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
    if (n == SSH_ERROR) break;
    if (n > 0) {
      auto [ec, written] =
          co_await asio::async_write(p->local, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (ec) break;
      continue;
    }
    if (!p->channel->usable(*p->via)) break;
    ssh_channel ch = p->channel->handle;
    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch) || !p->via->transport_open()) break;
    co_await p->via->wait_io();
  }
  p->finish();
}

// Local to channel.
asio::awaitable<void> pump_up(std::shared_ptr<Pump> p) {
  std::array<char, kHopPumpChunk> buf;
  for (;;) {
    auto [ec, n] = co_await p->local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (p->done || !p->channel->usable(*p->via)) break;
    if (ec || n == 0) {
      // The next hop's session has said all it will. The other direction
      // ends the pump once the server answers with its own end of data: by
      // then the server has passed on everything we sent (a goodbye
      // included) before the hop carrying it may be disconnected.
      ssh_channel_send_eof(p->channel->handle);
      co_return;
    }
    if (!co_await write_channel(*p->via, *p->channel, buf.data(), n)) break;
  }
  p->finish();
}

asio::awaitable<core::Result<HopStream>> open_on_strand(std::shared_ptr<SshConnection> via, std::string host,
                                                  std::uint16_t port) {
  auto channel = std::make_unique<Channel>(ssh_channel_new(via->handle()));
  if (!channel->handle) co_return core::fail(libssh_error(via->handle()));
  const int rc = co_await via->drive(
      [&] { return ssh_channel_open_forward(channel->handle, host.c_str(), port, kOriginatorHost, 0); });
  if (rc != SSH_OK) co_return core::fail(libssh_error(via->handle()));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
    co_return core::fail("socketpair: " + core::errno_message(errno));
  auto strand = via->strand();
  auto p = std::make_shared<Pump>(via, std::move(channel), pair[0]);
  asio::co_spawn(strand, pump_down(p), [](std::exception_ptr) {});
  asio::co_spawn(strand, pump_up(p), [](std::exception_ptr) {});
  co_return HopStream{pair[1], p->carrier};
}

}  // namespace

core::Task<core::Result<HopStream>> open_hop_stream(std::shared_ptr<SshConnection> via, std::string host,
                                              std::uint16_t port) {
  auto strand = via->strand();
  co_return co_await core::run_on(strand, open_on_strand(std::move(via), std::move(host), port));
}

}  // namespace pallex::ssh
