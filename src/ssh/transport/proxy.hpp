#pragma once
// Our own proxy clients: SOCKS5 (RFC 1928, with RFC 1929 username/password)
// and HTTP CONNECT. Each negotiates a tunnel to a target over a TCP
// connection to the proxy; every single read and write has its own time limit.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pallex::ssh {

struct ProxySpec {
  enum class Kind { Socks5, Http };
  Kind kind = Kind::Socks5;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  // Both present (an empty text counts as present).
  bool has_credentials() const { return username.has_value() && password.has_value(); }
  // "SOCKS5 host:port" or "HTTP CONNECT host:port".
  std::string label() const;
};

// A negotiated tunnel: the proxy socket, positioned at the target's first byte,
// and whatever the target sent that arrived with the proxy's reply.
struct ProxyTunnel {
  boost::asio::ip::tcp::socket socket;
  std::string early_bytes;
};

// A TCP connection to the first address of `host` that accepts (no time limit of its own).
core::Task<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>> connect_tcp(std::string host,
                                                                                         std::uint16_t port);
// The same within `limit`: when it runs out the attempt is closed and the error
// is timed_out (a target that never answers would otherwise hold it for the
// kernel's own retries, about two minutes).
core::Task<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>> connect_tcp_within(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit);

// TCP connection to the proxy itself within the proxy connect limit, with TCP_NODELAY.
// Failures: "proxy P connect timed out" / "proxy P connect failed: E".
core::Task<core::Result<boost::asio::ip::tcp::socket>> connect_proxy_socket(std::string host, std::uint16_t port);

// The negotiations on a connected proxy socket. Failures are error.fallback
// texts naming the step ("socks5 greeting read timed out", "proxy CONNECT to … failed with HTTP 407").
core::Task<core::Result<void>> negotiate_socks5(boost::asio::ip::tcp::socket& socket, const ProxySpec& proxy,
                                                const std::string& target_host, std::uint16_t target_port);
// Returns the bytes that followed the reply headers in the same reads.
core::Task<core::Result<std::string>> negotiate_http_connect(boost::asio::ip::tcp::socket& socket,
                                                             const ProxySpec& proxy, const std::string& target_host,
                                                             std::uint16_t target_port);

// Connects to the proxy and negotiates the tunnel.
core::Task<core::Result<ProxyTunnel>> open_proxy_tunnel(const ProxySpec& proxy, const std::string& target_host,
                                                        std::uint16_t target_port);

// The HTTP CONNECT request text (the authority of an IPv6 literal is bracketed).
std::string http_connect_request(const ProxySpec& proxy, const std::string& target_host, std::uint16_t target_port);

}  // namespace pallex::ssh
