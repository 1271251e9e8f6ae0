#pragma once
// Whether a TCP connection to a host and port can be opened from here, and how
// long the attempt took. Nothing is sent; the connection is closed at once.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pallex::desktop {

struct HostProbeResult {
  std::string host;
  std::uint16_t port = 0;
  bool ok = false;
  std::uint64_t latency_ms = 0;
  // "" when ok; else "empty host", "timeout", "refused", "addr-in-use", "invalid-target" or "unreachable".
  std::string error;

  core::Json to_json() const;
};

// Resolves a host name to addresses, in the order they should be tried. Runs
// on a blocking thread. A failure counts as unreachable, an empty list as an
// invalid target.
using HostResolver = std::function<core::Result<std::vector<boost::asio::ip::tcp::endpoint>>(const std::string& host,
                                                                                              std::uint16_t port)>;

// The system's resolver (getaddrinfo).
HostResolver system_host_resolver();

// Probes (trimmed host, port; 0 probes port 1) under one time limit, clamped
// to 100 ms .. 30 s, that covers resolution and every connection attempt.
// Never fails: every outcome is a result.
core::Task<HostProbeResult> probe_host(std::string host, std::uint16_t port, std::uint64_t timeout_ms,
                                       HostResolver resolver = system_host_resolver());

}  // namespace pallex::desktop
