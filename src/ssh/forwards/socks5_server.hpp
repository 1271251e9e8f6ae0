#pragma once
// The local SOCKS5 server of a dynamic forward (RFC 1928, no authentication,
// CONNECT only): each client names a target, which is reached through a
// direct-tcpip channel of the forward's SSH session and then joined to the
// client. One client, one task; nothing is kept between clients.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/forwards/channel_bridge.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pallex::ssh {

class SshSession;

// Reply codes the server sends.
inline constexpr std::uint8_t kSocks5Succeeded = 0;
inline constexpr std::uint8_t kSocks5GeneralFailure = 1;
inline constexpr std::uint8_t kSocks5HostUnreachable = 4;
inline constexpr std::uint8_t kSocks5ConnectionRefused = 5;
inline constexpr std::uint8_t kSocks5CommandNotSupported = 7;
inline constexpr std::uint8_t kSocks5AddressTypeNotSupported = 8;

// Serves one client from its greeting to the end of the bridge. Every read,
// write and the channel open are bounded (ssh_timing()). A failure is a text
// such as "socks5 client sent unexpected version 4"; after the method choice
// the client has been sent the failure's reply code first. `stop` (may be
// null) ends the bridge like a forward's other connections.
core::Task<core::Result<void>> serve_socks5_client(std::shared_ptr<SshSession> session,
                                                   boost::asio::ip::tcp::socket client, StopFlag stop);

// Exactly buffer.size() bytes within the SOCKS5 time limit: "socks5 <step>
// read timed out" / "socks5 <step> read failed: <error>" (end of stream included).
core::Task<core::Result<void>> socks5_read_exact(boost::asio::ip::tcp::socket& stream, std::span<std::uint8_t> buffer,
                                                 std::string step);
// All of `bytes` within the limit: "socks5 <step> write timed out" / "... write failed: <error>".
core::Task<core::Result<void>> socks5_write_all(boost::asio::ip::tcp::socket& stream,
                                                std::span<const std::uint8_t> bytes, std::string step);

}  // namespace pallex::ssh
