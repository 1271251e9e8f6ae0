/*
 * Opens TCP connections, straight to a host or to a proxy, and asks a proxy by SOCKS5 or HTTP
 * CONNECT to tunnel to a target. open_proxy_tunnel connects the socket, then runs one negotiation
 * on it and hands the socket over only on success. Each read and write of a negotiation passes
 * through step, so the limit holds for one step and not for the whole exchange. SOCKS5 replies are
 * read by exact length, which leaves the target's bytes in the socket. HTTP replies are read in
 * chunks, so bytes past the headers come back separately and belong before anything read from the
 * socket later.
 */
#include "ssh/transport/proxy.hpp"

#include "core/async/timeout.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "ssh/limits.hpp"
#include "ssh/transport/socket_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>

#include <array>
#include <cstdio>
#include <iostream>

namespace pallex::ssh {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

std::string hex(unsigned v) {
  // Callers pass a single byte, so the longest text is "0xff" with its terminator, 5 of the 8
  // places; snprintf would cut a longer value short.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// Joins the two as they are: an IPv6 literal gets no brackets here, so http_connect_request adds
// them before it calls.
std::string authority(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// One read or write under the per-step limit; the failure names the step.
core::Task<core::Result<std::size_t>> step(core::Task<IoOutcome> io, const std::string& what) {
  return bounded_io(std::move(io), ssh_timing().proxy_io, what);
}

core::Task<IoOutcome> read_some(tcp::socket& s, asio::mutable_buffer data) {
  // as_tuple hands the error back as a value; with use_awaitable alone it would be thrown and
  // bypass the IoOutcome.
  auto [ec, n] = co_await s.async_read_some(data, asio::as_tuple(asio::use_awaitable));
  // The end of the stream reads as 0 bytes, not as a failure.
  if (ec == asio::error::eof) co_return IoOutcome{{}, 0};
  co_return IoOutcome{ec, n};
}

std::string_view socks5_reply_text(unsigned code) {
  // The index is the reply code itself, so the order matters. Entry 0 stands for success and is a
  // placeholder, as the caller asks only about codes other than 0.
  static constexpr std::array<std::string_view, 9> kTexts{
      "", "general SOCKS server failure", "connection not allowed by ruleset", "Network unreachable",
      "Host unreachable", "Connection refused", "TTL expired", "Command not supported", "Address type not supported"};
  return code < kTexts.size() ? kTexts[code] : "unknown SOCKS5 reply code";
}

}  // namespace

core::Task<std::pair<boost::system::error_code, tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  // The socket comes back in either case, here still unopened, so a caller has to look at the
  // error before using it.
  if (rec) co_return std::pair{rec, std::move(socket)};
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  co_return std::pair{cec, std::move(socket)};
}

// Resolving and connecting share the one limit. On expiry the timer's handler cancels the resolver
// and closes the socket, which makes the pending wait return; the expired flag then tells a
// timeout from an ordinary failure.
core::Task<std::pair<boost::system::error_code, tcp::socket>> connect_tcp_within(std::string host, std::uint16_t port,
                                                                                std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);
  // The timer's handler runs on this coroutine's executor, between its steps.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, limit);
  timer.async_wait([expired, &resolver, &socket](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the attempt ended first (the references are not touched then)
    *expired = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec = rec;
  // The time can run out just as resolving succeeds, leaving no error in ec. Without the flag
  // async_connect would open the socket again for each endpoint, with no timer left to stop it.
  if (!ec && !*expired) {
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    ec = cec;
  }
  timer.cancel();
  // The flag goes before ec, because a step ended by the handler reports an aborted operation and
  // not a timeout.
  if (*expired) co_return std::pair{boost::system::error_code(asio::error::timed_out), std::move(socket)};
  co_return std::pair{ec, std::move(socket)};
}

std::string ProxySpec::label() const {
  return (kind == Kind::Socks5 ? "SOCKS5 " : "HTTP CONNECT ") + authority(host, port);
}

core::Task<core::Result<tcp::socket>> connect_proxy_socket(std::string host, std::uint16_t port) {
  const std::string p = authority(host, port);
  // The limit covers name lookup and connecting together. An empty r means that the time ran out,
  // while r->first carries an error of the attempt itself.
  auto r = co_await core::async::with_timeout(connect_tcp(host, port), ssh_timing().proxy_connect);
  if (!r) co_return core::fail("proxy " + p + " connect timed out");
  if (r->first) co_return core::fail("proxy " + p + " connect failed: " + r->first.message());
  boost::system::error_code ec;
  r->second.set_option(tcp::no_delay(true), ec);
  // Failing to set the option is only logged, since the connection works without it.
  if (ec) std::cerr << "set_nodelay on proxy socket failed: " << ec.message() << "\n";
  co_return std::move(r->second);
}

// Runs up to three exchanges in fixed order: method choice, login if the server picks it, then the
// CONNECT request. The socket must already be connected, and the referenced arguments are used
// after suspensions, so they must outlive the task.
core::Task<core::Result<void>> negotiate_socks5(tcp::socket& s, const ProxySpec& proxy, const std::string& target_host,
                                                std::uint16_t target_port) {
  using Bytes = std::vector<std::uint8_t>;
  const bool login = proxy.has_credentials();
  // Version, number of methods, then the methods: 0 is no login, 2 is username/password. With
  // credentials both are offered and the server picks.
  const Bytes greeting = login ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
  if (auto w = co_await step(write_all(s, asio::buffer(greeting)), "socks5 greeting write"); !w)
    co_return std::move(w).error();
  std::array<std::uint8_t, 4> head{};
  // Only the first two places of head are filled here: the version and the chosen method.
  if (auto r = co_await step(read_exactly(s, asio::buffer(head.data(), 2)), "socks5 greeting read"); !r)
    co_return std::move(r).error();
  if (head[0] != 5) co_return core::fail("socks5 server returned unexpected version " + std::to_string(head[0]));
  if (head[1] == 0xff) co_return core::fail("socks5 server did not accept any auth method");
  // A server may name a method that was not offered. This check also guarantees that both
  // optionals hold a value when they are dereferenced below.
  if (head[1] == 2 && !login)
    co_return core::fail("socks5 server requires username/password but none was configured");
  if (head[1] != 0 && head[1] != 2) co_return core::fail("socks5 server returned unsupported method " + hex(head[1]));

  if (head[1] == 2) {
    const std::string& user = *proxy.username;
    const std::string& pass = *proxy.password;
    // Each length goes out as a single byte, so a text of 256 bytes would be announced as 0.
    if (user.size() > kSocks5MaxCredentialBytes || pass.size() > kSocks5MaxCredentialBytes)
      co_return core::fail("socks5 username or password exceeds 255 bytes");
    Bytes msg{1, static_cast<std::uint8_t>(user.size())};
    msg.insert(msg.end(), user.begin(), user.end());
    msg.push_back(static_cast<std::uint8_t>(pass.size()));
    msg.insert(msg.end(), pass.begin(), pass.end());
    auto w = co_await step(write_all(s, asio::buffer(msg)), "socks5 userpass write");
    // Stands before the check of w, so a failed write passes through it as well.
    std::fill(msg.begin(), msg.end(), 0);
    if (!w) co_return std::move(w).error();
    if (auto r = co_await step(read_exactly(s, asio::buffer(head.data(), 2)), "socks5 userpass reply read"); !r)
      co_return std::move(r).error();
    // The login exchange has a version number of its own, 1, not the 5 of the messages around it.
    if (head[0] != 1)
      co_return core::fail("socks5 userpass reply had unexpected version " + std::to_string(head[0]) + " (expected 1)");
    if (head[1] != 0) co_return core::fail("socks5 username/password authentication rejected");
  }

  // An empty name does not parse as an address and would otherwise go out as a domain of length 0.
  if (target_host.empty()) co_return core::fail("socks5 target host is empty");
  Bytes request{5, 1, 0};
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target_host, ec);
  if (!ec && address.is_v4()) {
    request.push_back(1);
    const auto b = address.to_v4().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else if (!ec && address.is_v6()) {
    request.push_back(4);
    const auto b = address.to_v6().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else {
    if (target_host.size() > kSocks5MaxDomainBytes)
      co_return core::fail("socks5 target domain " + target_host + " exceeds 255 bytes (got " +
                           std::to_string(target_host.size()) + ")");
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(target_host.size()));
    request.insert(request.end(), target_host.begin(), target_host.end());
  }
  // The port goes high byte first: 443 becomes 1 and 187.
  request.push_back(static_cast<std::uint8_t>(target_port >> 8));
  request.push_back(static_cast<std::uint8_t>(target_port & 0xff));
  if (auto w = co_await step(write_all(s, asio::buffer(request)), "socks5 CONNECT write"); !w)
    co_return std::move(w).error();

  // The fixed start of the reply: version, reply code, a reserved byte that is not checked, and
  // the address type that decides how much follows.
  if (auto r = co_await step(read_exactly(s, asio::buffer(head)), "socks5 CONNECT reply read"); !r)
    co_return std::move(r).error();
  if (head[0] != 5) co_return core::fail("socks5 CONNECT reply had unexpected version " + std::to_string(head[0]));
  if (head[1] != 0)
    co_return core::fail("socks5 CONNECT refused: " + std::string(socks5_reply_text(head[1])) + " (rep=" +
                         hex(head[1]) + ")");
  // Room for the longest remainder, a domain of 255 bytes and the 2 bytes of the port.
  std::array<std::uint8_t, 257> bound{};
  std::size_t rest = 0;
  std::string what;
  // The bound address is not used, but it must be read to its last byte, or its rest would look
  // like the target's first data.
  switch (head[3]) {
    case 1:
      // An IPv4 address of 4 bytes and the port; the IPv6 case below has 16 and 2.
      rest = 6;
      what = "socks5 reply read (IPv4)";
      break;
    case 4:
      rest = 18;
      what = "socks5 reply read (IPv6)";
      break;
    case 3: {
      if (auto r = co_await step(read_exactly(s, asio::buffer(bound.data(), 1)), "socks5 reply read (domain length)"); !r)
        co_return std::move(r).error();
      // The name's length and the port, so a length of 11 gives 13. It is worked out now because
      // the next read writes over bound[0].
      rest = std::size_t(bound[0]) + 2;
      what = "socks5 reply read (domain)";
      break;
    }
    default:
      co_return core::fail("socks5 CONNECT reply returned unknown address type " + hex(head[3]));
  }
  if (auto r = co_await step(read_exactly(s, asio::buffer(bound.data(), rest)), what); !r)
    co_return std::move(r).error();
  co_return core::Result<void>{};
}

std::string http_connect_request(const ProxySpec& proxy, const std::string& target_host, std::uint16_t target_port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target_host, ec);
  // Without brackets the port could not be told from the address: 2001:db8::1 and 443 must become
  // [2001:db8::1]:443.
  const std::string host = !ec && address.is_v6() ? "[" + target_host + "]" : target_host;
  const std::string t = authority(host, target_port);
  std::string req = "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\nUser-Agent: Pallex\r\n";
  if (proxy.has_credentials())
    req += "Proxy-Authorization: Basic " + core::base64_encode(*proxy.username + ":" + *proxy.password) + "\r\n";
  req += "\r\n";
  return req;
}

core::Task<core::Result<std::string>> negotiate_http_connect(tcp::socket& s, const ProxySpec& proxy,
                                                             const std::string& target_host,
                                                             std::uint16_t target_port) {
  std::string request = http_connect_request(proxy, target_host, target_port);
  auto w = co_await step(write_all(s, asio::buffer(request)), "proxy CONNECT write");
  // Comes before the check of w, so this buffer is overwritten after a failed write too.
  std::fill(request.begin(), request.end(), '\0');
  if (!w) co_return std::move(w).error();

  std::string buffer;
  std::size_t header_end = std::string::npos;
  std::size_t separator = 0;
  // Collects chunks until a blank line ends the headers. The whole buffer is searched after each
  // read, because the end mark may be split between two reads.
  for (;;) {
    std::array<char, kHttpProxyReadChunk> piece{};
    auto r = co_await step(read_some(s, asio::buffer(piece)), "proxy CONNECT read");
    if (!r) co_return std::move(r).error();
    if (*r == 0) co_return core::fail("proxy closed connection before sending CONNECT response");
    buffer.append(piece.data(), *r);
    if ((header_end = buffer.find("\r\n\r\n")) != std::string::npos) {
      separator = 4;
      break;
    }
    // Also takes a reply whose lines end in a bare LF. separator keeps the length of the mark
    // found, so that the tail is cut in the right place.
    if ((header_end = buffer.find("\n\n")) != std::string::npos) {
      separator = 2;
      break;
    }
    // Checked after the searches, so a reply whose end has arrived is accepted even when the last
    // chunk carried the buffer past the limit.
    if (buffer.size() > kHttpProxyMaxHeaderBytes)
      co_return core::fail("proxy CONNECT response exceeded " + std::to_string(kHttpProxyMaxHeaderBytes) +
                           " bytes without end-of-headers");
  }
  const std::string_view headers(buffer.data(), header_end);
  // Only the headers are tested, as the bytes behind them belong to the target and may be binary.
  // The status line can end up in an error text.
  if (!core::is_valid_utf8(headers)) co_return core::fail("proxy CONNECT response is not valid UTF-8");
  const auto crlf = headers.find("\r\n");
  // Without a CR LF this takes all the headers, and the cut at the first LF below then leaves the
  // status line.
  const std::string first_line(headers.substr(0, crlf));
  const auto line_end = first_line.find('\n');  // a reply ended by LF LF has no CR LF
  const std::string status_line = first_line.substr(0, line_end);
  std::vector<std::string> fields;
  // Splits at runs of whitespace: "HTTP/1.1 200 OK" gives three fields, of which the second is the
  // status. The first is not checked.
  for (std::size_t i = 0; i < status_line.size();) {
    while (i < status_line.size() && std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    const std::size_t b = i;
    while (i < status_line.size() && !std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    if (i > b) fields.push_back(status_line.substr(b, i - b));
  }
  unsigned status = 0;
  // At most five digits keeps stoul from throwing on a huge number. 99999 still gets through here
  // and is turned down by the 65535 bound.
  bool numeric = fields.size() >= 2 && !fields[1].empty() && fields[1].size() <= 5 &&
                 fields[1].find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    status = static_cast<unsigned>(std::stoul(fields[1]));
    numeric = status <= 65535;
  }
  if (!numeric) co_return core::fail("proxy CONNECT returned malformed response: " + status_line);
  // Any 2xx opens the tunnel, not just 200; a 407 ends here as a failure.
  if (status < 200 || status > 299)
    co_return core::fail("proxy CONNECT to " + authority(target_host, target_port) + " failed with HTTP " +
                         std::to_string(status));
  // With the headers ending at 40 and a separator of 4 the tail starts at 44. It is empty when
  // nothing followed.
  co_return buffer.substr(header_end + separator);
}

core::Task<core::Result<ProxyTunnel>> open_proxy_tunnel(const ProxySpec& proxy, const std::string& target_host,
                                                        std::uint16_t target_port) {
  auto socket = co_await connect_proxy_socket(proxy.host, proxy.port);
  if (!socket) co_return std::move(socket).error();
  // The tunnel owns the socket from here on, so a failed negotiation closes it on return.
  ProxyTunnel tunnel{std::move(*socket), {}};
  if (proxy.kind == ProxySpec::Kind::Socks5) {
    auto done = co_await negotiate_socks5(tunnel.socket, proxy, target_host, target_port);
    if (!done) co_return std::move(done).error();
  } else {
    auto early = co_await negotiate_http_connect(tunnel.socket, proxy, target_host, target_port);
    if (!early) co_return std::move(early).error();
    // These bytes have already left the socket and would be lost if they were not passed on.
    tunnel.early_bytes = std::move(*early);
  }
  co_return std::move(tunnel);
}

}  // namespace pallex::ssh
