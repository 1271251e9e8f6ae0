/*
 * Decides whether a connection the server opens back to us is taken, then serves it. The hook
 * answers at once with accept or reject. On accept it starts a separate task that connects to the
 * forward's target, bridges channel and socket, and closes the channel.
 */
#include "ssh/forwards/forwarded_tcpip.hpp"

#include "ssh/limits.hpp"
#include "ssh/session/ssh_session.hpp"
#include "ssh/transport/proxy.hpp"

#include <iostream>

namespace pallex::ssh {

IncomingChannelDecision on_forwarded_tcpip_open(const std::shared_ptr<SshSession>& session,
                                                const ForwardedTcpipOpen& open) {
  if (!session) return IncomingChannelDecision::reject(kOpenConnectFailed);
  auto entry = session->remote_forwards().match_forwarded_tcpip(open.connected_address, open.connected_port);
  if (!entry) return IncomingChannelDecision::reject(kOpenAdministrativelyProhibited);
  // Target and stop flag are copied into the callback, so the proxy can run on without the entry
  // or the session reference the hook was given.
  return IncomingChannelDecision::accept(
      [host = entry->spec.target_host, port = entry->spec.target_port, stop = entry->stop_flag](SshChannel channel) {
        core::spawn_task(run_forwarded_tcpip_proxy(std::move(channel), host, port, stop), "forwarded-tcpip proxy");
      });
}

core::Task<void> run_forwarded_tcpip_proxy(SshChannel channel, std::string host, std::uint16_t port, StopFlag stop) {
  // A target that never answers must not hold the server's connection open for good.
  auto [ec, socket] = co_await connect_tcp_within(host, port, ssh_timing().forward_local_connect);
  if (ec == boost::asio::error::timed_out) {
    std::cerr << "forwarded-tcpip proxy ended: connect " << host << ":" << port << " timed out\n";
  } else if (ec) {
    std::cerr << "forwarded-tcpip proxy ended: connect " << host << ":" << port << " failed: " << ec.message() << "\n";
  } else {
    // The socket is given away here, but the channel is only lent, because it still has to be
    // closed below.
    co_await bridge_channel_tcp(std::move(socket), channel, std::move(stop));
  }
  co_await channel.close();
}

}  // namespace pallex::ssh
