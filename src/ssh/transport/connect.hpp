#pragma once
// The transport of one SSH hop: a TCP connection to the server, directly or
// through a SOCKS5 or HTTP CONNECT proxy, then the SSH handshake over it and
// the check of the server's host key against our known_hosts.

#include "ssh/transport/connection.hpp"
#include "ssh/transport/proxy.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pallex::ssh {

struct HopTarget {
  std::string host;
  std::uint16_t port = 22;
  std::optional<ProxySpec> proxy;
};

struct ConnectRequest {
  HopTarget target;
  // Names the attempt in progress events and host-key prompts.
  std::optional<std::string> request_key;
  std::filesystem::path known_hosts_path;
  std::uint32_t hop = 1;
  std::uint32_t total = 1;
};

// Connects and hands shake; emits "connecting" and, after the handshake,
// "authenticating" when a request key is given. Failure texts:
//   "ssh connect T timed out", "ssh connect T failed: E",
//   "ssh connect T via L failed: <proxy error>",
//   "ssh handshake T via L timed out", "ssh handshake T via L failed: E",
// and the host-key check's own "ssh.host_key_*" errors unchanged. A target
// host holding control characters (CR, LF …) is refused before any I/O.
// The connection is freed on its strand when its last holder lets go.
core::Task<core::Result<std::shared_ptr<SshConnection>>> connect_via_proxy(ConnectRequest request);

// A later jump hop: the SSH handshake over `stream_fd` (a connected stream
// that carries the hop, owned from now on) and the check of the hop's own host
// key, within the handshake limit. No progress events. Failure texts:
//   "<label>: handshake timed out", "<label>: handshake failed: E",
// and the host-key check's own "ssh.host_key_*" errors unchanged.
core::Task<core::Result<std::shared_ptr<SshConnection>>> connect_over_stream(int stream_fd, ConnectRequest request,
                                                                             std::string label);

// Watches a session's transport on its own strand every transport-watch
// interval (the first check at once): stops when `ended()` says so, or runs
// `on_closed` once when the peer has gone and stops.
core::Task<void> watch_session_transport(std::weak_ptr<SshConnection> connection, std::function<bool()> ended,
                                         std::function<core::Task<void>()> on_closed);

}  // namespace pallex::ssh
