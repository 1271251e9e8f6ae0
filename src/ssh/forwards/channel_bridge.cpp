#include "ssh/forwards/channel_bridge.hpp"

#include "ssh/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace pallex::ssh {
namespace asio = boost::asio;
namespace {

bool stopped(const StopFlag& stop) { return stop && stop->load(); }

template <class Stream>
core::Task<void> copy_stream_to_channel(Stream& stream, SshChannel& channel, const StopFlag& stop) {
  std::array<char, kForwardCopyChunk> buf;
  while (!stopped(stop)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto written = co_await channel.write(std::string(buf.data(), n));
    if (!written) break;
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

// Both directions run on the caller's strand, so one may cancel the other's socket read.
template <class Stream>
core::Task<void> bridge(Stream stream, SshChannel& channel, StopFlag stop) {
  using namespace asio::experimental::awaitable_operators;
  auto both = copy_stream_to_channel(stream, channel, stop) && copy_channel_to_stream(channel, stream, stop);
  co_await std::move(both);
  boost::system::error_code ignored;
  stream.close(ignored);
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
