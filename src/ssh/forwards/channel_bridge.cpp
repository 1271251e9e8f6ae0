#include "ssh/forwards/channel_bridge.hpp"

#include "ssh/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace pallex::ssh {
namespace asio = boost::asio;
namespace {

bool stopped(const StopFlag& stop) { return stop && stop->load(); }

// On the channel's strand, so the read completes there and the write to the
// channel runs in place: one wake-up carries whatever the socket held, up to the
// buffer's size, into libssh. The socket is not read again until the channel
// took it all. A read that fills the buffer makes it grow for the next one.
template <class Stream>
core::Task<void> copy_stream_to_channel(Stream& stream, SshChannel& channel, const StopFlag& stop) {
  std::vector<char> buf(kForwardCopyChunkMin);
  while (!stopped(stop)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto write = channel.write_parts({std::string_view(buf.data(), n)});
    auto written = co_await std::move(write);
    if (!written) break;
    if (n == buf.size() && buf.size() < kForwardCopyChunkMax) buf.resize(std::min(buf.size() * 2, kForwardCopyChunkMax));
  }
  auto eof = co_await channel.send_eof();
  (void)eof;  // a channel already gone needs no end of data
}

// Ends when the channel ends its data. When the channel is gone altogether
// (closed, or its session ended) nothing more can reach it, so the socket's
// reading side is stopped too instead of waiting for the local peer.
template <class Stream>
core::Task<void> copy_channel_to_stream(SshChannel& channel, Stream& stream, const StopFlag& stop) {
  bool channel_gone = true;
  while (!stopped(stop)) {
    auto message = co_await channel.next_message();
    if (!message) break;
    if (std::holds_alternative<ChannelEof>(*message)) {
      channel_gone = false;
      break;
    }
    if (std::holds_alternative<ChannelClose>(*message)) break;
    if (auto* data = std::get_if<ChannelData>(&*message)) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data->bytes), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        channel_gone = false;
        break;
      }
    }
  }
  boost::system::error_code ignored;
  stream.shutdown(Stream::shutdown_send, ignored);
  if (channel_gone) stream.cancel(ignored);
}

// Both directions run on the channel's strand, where the socket's reads and
// writes complete too: one may cancel the other's socket read, and no byte
// changes threads between the socket and libssh.
template <class Stream>
core::Task<void> bridge_on_strand(Stream stream, SshChannel& channel, StopFlag stop) {
  using namespace asio::experimental::awaitable_operators;
  auto both = copy_stream_to_channel(stream, channel, stop) && copy_channel_to_stream(channel, stream, stop);
  co_await std::move(both);
  boost::system::error_code ignored;
  stream.close(ignored);
}

// The same socket, made over on `executor`: it then waits in the reactor of the
// channel's own event loop, so its reads and writes complete on the thread that
// serves the channel instead of being handed over from another.
template <class Stream>
Stream moved_to(Stream stream, const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  const auto endpoint = stream.local_endpoint(ec);
  if (ec) return stream;
  const auto fd = stream.release(ec);
  if (ec) return stream;
  Stream moved(executor);
  moved.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);  // the bridge then ends at its first read
  return moved;
}

template <class Stream>
core::Task<void> bridge(Stream stream, SshChannel& channel, StopFlag stop) {
  auto on_loop = moved_to(std::move(stream), channel.executor());
  auto job = asio::co_spawn(channel.executor(), bridge_on_strand(std::move(on_loop), channel, std::move(stop)),
                            asio::use_awaitable);
  co_await std::move(job);
}

}  // namespace

core::Task<void> bridge_channel_tcp(asio::ip::tcp::socket socket, SshChannel& channel, StopFlag stop) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await bridge(std::move(socket), channel, std::move(stop));
}

core::Task<void> bridge_channel_unix(asio::local::stream_protocol::socket socket, SshChannel& channel, StopFlag stop) {
  co_await bridge(std::move(socket), channel, std::move(stop));
}

}  // namespace pallex::ssh
