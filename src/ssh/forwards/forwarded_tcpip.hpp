#pragma once
// Connections the server opens back to us through a remote forward
// ("forwarded-tcpip" channels): matched to a remote forward of the session,
// then bridged to that forward's local target.

#include "core/runtime.hpp"
#include "ssh/forwards/channel_bridge.hpp"
#include "ssh/session/client_handler.hpp"

#include <cstdint>
#include <string>

namespace pallex::ssh {

// The client-handler hook: a session's own remote forward takes the
// connection (see RemoteForwards::match_forwarded_tcpip) and its proxy runs
// as a task; no session: reason 2; no matching remote forward: reason 1.
IncomingChannelDecision on_forwarded_tcpip_open(const std::shared_ptr<SshSession>& session,
                                                const ForwardedTcpipOpen& open);

// Connects to (host, port) within the forward connect limit and bridges the
// accepted channel to it until both directions end. A failed connect writes
// "forwarded-tcpip proxy ended: connect <host>:<port> failed: <why>" (or
// "... timed out") to standard error; the channel is closed however the proxy ends.
core::Task<void> run_forwarded_tcpip_proxy(SshChannel channel, std::string host, std::uint16_t port, StopFlag stop);

}  // namespace pallex::ssh
