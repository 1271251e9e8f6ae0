#pragma once
// Connecting a chain of hops: the first over TCP (directly or through the
// proxy), every later one over a direct-tcpip channel of the hop before it,
// each handshaken, host-key checked and logged in, with progress per hop on
// the attempt's request key. Hops already connected when the chain fails, or
// when the caller abandons it, are disconnected in the background, the most
// recent first.

#include "core/async/wake_signal.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/auth/auth_method.hpp"
#include "ssh/transport/connection.hpp"
#include "ssh/transport/proxy.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

struct HopChainRequest {
  std::string request_key;          // names the attempt in progress events and host-key prompts
  std::vector<AuthMaterial> hops;   // jump hosts in order, then the target (1 to 5)
  std::optional<ProxySpec> proxy;   // for the first hop's TCP connection only
  std::filesystem::path known_hosts_path;
};

// The pump that carries a later hop over its channel; `ended` fires once it
// has stopped (everything the hop wrote before closing its end went out).
struct HopCarrier {
  core::async::WakeSignal ended;
};

// A later hop's stream: the descriptor its session talks over (owned by the
// caller) and the pump behind it.
struct HopStream {
  int fd = -1;
  std::shared_ptr<HopCarrier> carrier;
};

// Opens a direct-tcpip channel on `via` to host:port (originator 127.0.0.1,
// port 0) and carries it to one end of a socket pair for as long as both
// live. The error is the reason the channel was not opened.
using HopStreamOpener = std::function<core::Task<core::Result<HopStream>>(std::shared_ptr<SshConnection> via,
                                                                           std::string host, std::uint16_t port)>;

// A connected hop and, from the second hop on, the pump that carries it.
struct ConnectedHop {
  std::shared_ptr<SshConnection> connection;
  std::shared_ptr<HopCarrier> carrier;
};

// The connected chain: the target's connection and the jump hops that carry
// it, in connection order (empty for a direct connection).
struct ConnectedChain {
  ConnectedHop target;
  std::vector<ConnectedHop> jump_hops;
};

// The hops connected so far. Dropped while it still holds hops, it starts
// cancellable_connect on them; release() hands them over instead.
class ConnectGuard {
 public:
  ConnectGuard() = default;
  ConnectGuard(const ConnectGuard&) = delete;
  ConnectGuard& operator=(const ConnectGuard&) = delete;
  ~ConnectGuard();

  void add(ConnectedHop hop) { hops_.push_back(std::move(hop)); }
  std::vector<ConnectedHop> release() { return std::exchange(hops_, {}); }

 private:
  std::vector<ConnectedHop> hops_;
};

// Disconnects each hop on its own strand, the last one first, ignoring
// errors. Before the hop that carries another is disconnected, the carried
// hop's goodbye is given time to pass through it (ssh_timing().hop_drain).
core::Task<void> cancellable_connect(std::vector<ConnectedHop> hops);

// The label that prefixes a hop's failures: "jump hop 1/<N>", then
// "jump hop <i>/<N> (<host>)" from the second hop on; none for a host reached
// directly (a chain of one).
std::string hop_label(std::size_t index, std::size_t total, const std::string& host);

// Connects and logs in every hop in order. Failures: connect_via_proxy's and
// authenticate_ssh_session's texts for the first hop; for a later hop
// "<label>: channel_open_direct_tcpip timed out" / "... failed: <why>", the
// handshake texts of connect_over_stream, its host-key check's own errors, and
// authentication's texts (which begin with the label).
core::Task<core::Result<ConnectedChain>> connect_hop_chain(HopChainRequest request, HopStreamOpener open_stream);

}  // namespace pallex::ssh
