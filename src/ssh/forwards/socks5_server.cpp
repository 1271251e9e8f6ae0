/*
 * Takes one SOCKS5 client through greeting, method choice, request and channel open, then joins
 * its socket to the SSH channel. The steps must run in this order, as each reads the bytes
 * directly after those of the step before. Failures before the method choice return without a
 * SOCKS reply, apart from the rejection of the offered methods; later ones, up to the success
 * reply, go through one helper that sends the reply code and then returns the text. Once a channel
 * is open, it is closed on both ways out.
 */
#include "ssh/forwards/socks5_server.hpp"

#include "core/async/timeout.hpp"
#include "core/utf8.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/ssh_session.hpp"
#include "ssh/transport/socket_io.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace pallex::ssh {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

// The SSH refusal reason of a direct-tcpip open whose target refused the connection.
constexpr std::uint32_t kOpenConnectFailedReason = 2;

// Callers pass single bytes, so the longest result is "0xff", which fits the buffer with its
// terminator.
std::string hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// 05, code, 00, 01, then a bound address 0.0.0.0 and port 0: always 10 bytes.
std::array<std::uint8_t, 10> reply(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// A failure of the request step: the reply code the client gets, and the text.
struct RequestFailure {
  std::uint8_t code;
  std::string text;
};

// Reads the request piece by piece, because the address length depends on the type byte in the
// header. It sends nothing itself: a failure carries its reply code back, and serve_socks5_client
// answers the client.
core::Task<std::variant<Target, RequestFailure>> read_request(tcp::socket& client) {
  // A read that fails or times out has no more exact code, so it is answered as a general failure.
  auto general = [](const core::AppError& e) { return RequestFailure{kSocks5GeneralFailure, core::fmt_app_error(e)}; };
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await socks5_read_exact(client, head, "request header"); !r) co_return general(r.error());
  if (head[0] != 5)
    co_return RequestFailure{kSocks5GeneralFailure, "socks5 request had unexpected version " + std::to_string(head[0])};
  // Command 1 is CONNECT; BIND (2) and UDP ASSOCIATE (3) are refused here, before their address is
  // read.
  if (head[1] != 1)
    co_return RequestFailure{kSocks5CommandNotSupported,
                             "socks5 command " + hex(head[1]) + " not supported (only CONNECT)"};
  Target target;
  switch (head[3]) {
    case 1: {
      std::array<std::uint8_t, 4> a{};
      if (auto r = co_await socks5_read_exact(client, a, "IPv4 address"); !r) co_return general(r.error());
      target.host = asio::ip::address_v4(a).to_string();
      break;
    }
    case 3: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = co_await socks5_read_exact(client, len, "domain length"); !r) co_return general(r.error());
      // The length is a single byte, so a name has at most 255 bytes. It is not resolved here but
      // passed on as text in the channel open.
      std::vector<std::uint8_t> name(len[0]);
      if (auto r = co_await socks5_read_exact(client, name, "domain name"); !r) co_return general(r.error());
      target.host.assign(name.begin(), name.end());
      if (!core::is_valid_utf8(target.host))
        co_return RequestFailure{kSocks5AddressTypeNotSupported, "socks5 domain name is not valid UTF-8"};
      break;
    }
    case 4: {
      std::array<std::uint8_t, 16> a{};
      if (auto r = co_await socks5_read_exact(client, a, "IPv6 address"); !r) co_return general(r.error());
      target.host = asio::ip::address_v6(a).to_string();
      break;
    }
    default:
      co_return RequestFailure{kSocks5AddressTypeNotSupported,
                               "socks5 address type " + hex(head[3]) + " not supported"};
  }
  std::array<std::uint8_t, 2> port{};
  if (auto r = co_await socks5_read_exact(client, port, "port"); !r) co_return general(r.error());
  // The port arrives high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
  target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return target;
}

// The frame keeps `reason` alive for as long as the open may write it.
core::Task<core::Result<SshChannel>> open_direct(std::shared_ptr<ConnectionActor> actor, std::string host,
                                                 std::uint16_t port, std::shared_ptr<std::uint32_t> reason) {
  auto job = actor->open_direct_tcpip(std::move(host), port, "127.0.0.1", 0, reason.get());
  co_return co_await std::move(job);
}

}  // namespace

core::Task<core::Result<void>> socks5_read_exact(tcp::socket& stream, std::span<std::uint8_t> buffer,
                                                 std::string step) {
  // The read fills the caller's memory directly, so the buffer must outlive the await; callers
  // here keep it in their own coroutine frame.
  auto io = read_exactly(stream, asio::buffer(buffer.data(), buffer.size()));
  auto r = co_await bounded_io(std::move(io), ssh_timing().socks5_io, "socks5 " + step + " read");
  if (!r) co_return std::move(r).error();
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> socks5_write_all(tcp::socket& stream, std::span<const std::uint8_t> bytes,
                                                std::string step) {
  auto io = write_all(stream, asio::buffer(bytes.data(), bytes.size()));
  auto r = co_await bounded_io(std::move(io), ssh_timing().socks5_io, "socks5 " + step + " write");
  if (!r) co_return std::move(r).error();
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> serve_socks5_client(std::shared_ptr<SshSession> session, tcp::socket client,
                                                   StopFlag stop) {
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);

  // Greeting and method choice: nothing is sent back before the method choice.
  std::array<std::uint8_t, 2> greeting{};
  if (auto r = co_await socks5_read_exact(client, greeting, "greeting header"); !r) co_return std::move(r).error();
  // A SOCKS4 client, whose first byte is 4, ends here without an answer.
  if (greeting[0] != 5)
    co_return core::fail("socks5 client sent unexpected version " + std::to_string(greeting[0]));
  std::vector<std::uint8_t> methods(greeting[1]);
  if (auto r = co_await socks5_read_exact(client, methods, "greeting methods"); !r) co_return std::move(r).error();
  // Method 0 means no authentication. A greeting of 5, 2, 0, 2 offers methods 0 and 2 and passes;
  // an empty method list is rejected like one without 0.
  if (std::find(methods.begin(), methods.end(), std::uint8_t{0}) == methods.end()) {
    const std::array<std::uint8_t, 2> rejection{5, 0xFF};
    auto ignored_write = co_await socks5_write_all(client, rejection, "method rejection");
    (void)ignored_write;
    co_return core::fail("socks5 client offered no no-auth method");
  }
  const std::array<std::uint8_t, 2> selection{5, 0};
  if (auto r = co_await socks5_write_all(client, selection, "method selection"); !r) co_return std::move(r).error();

  // Every failure from here on is answered with its reply code first.
  auto refuse = [&client](std::uint8_t code, std::string text) -> core::Task<core::Result<void>> {
    const auto bytes = reply(code);
    // The result of this write is dropped, because the failure that led here is the one to report,
    // even if the client has already gone.
    auto ignored_write = co_await socks5_write_all(client, bytes, "error reply");
    (void)ignored_write;
    co_return core::fail(std::move(text));
  };

  auto request = co_await read_request(client);
  if (auto* failure = std::get_if<RequestFailure>(&request)) {
    auto job = refuse(failure->code, std::move(failure->text));
    co_return co_await std::move(job);
  }
  const auto& target = std::get<Target>(request);
  const std::string where = target.host + ":" + std::to_string(target.port);

  // Starts at 0, so an open that fails without giving a reason is answered as host unreachable;
  // only a stored 2 becomes connection refused.
  auto reason = std::make_shared<std::uint32_t>(0);
  auto open = open_direct(session->target(), target.host, target.port, reason);
  auto opened = co_await core::async::with_timeout(std::move(open), ssh_timing().forward_channel_open);
  // Two layers are checked in turn: an empty outer value means the time ran out, while an inner
  // error means the open itself failed.
  if (!opened) {
    auto job = refuse(kSocks5HostUnreachable, "direct-tcpip to " + where + " timed out");
    co_return co_await std::move(job);
  }
  if (!*opened) {
    const auto code = *reason == kOpenConnectFailedReason ? kSocks5ConnectionRefused : kSocks5HostUnreachable;
    auto job = refuse(code, "direct-tcpip to " + where + " failed: " + core::failure_text(opened->error()));
    co_return co_await std::move(job);
  }
  SshChannel channel = std::move(**opened);

  const auto success = reply(kSocks5Succeeded);
  // The success reply has to go out before the bridge starts, or bytes from the target could reach
  // the client ahead of it. If the reply fails, the open channel must still be closed.
  if (auto r = co_await socks5_write_all(client, success, "success reply"); !r) {
    co_await channel.close();
    co_return std::move(r).error();
  }
  co_await bridge_channel_tcp(std::move(client), channel, std::move(stop));
  co_await channel.close();
  co_return core::Result<void>{};
}

}  // namespace pallex::ssh
