#pragma once
// The listeners of local and dynamic forwards. Each runs as a task of its own
// until its forward's stop flag is set (the stop signal makes that take effect
// at once); then it drops the listener, which closes the port, and sets the
// forward's finished flag. Each accepted client is served by a task of its
// own, so a slow target never holds up the next accept.

#include "core/runtime.hpp"
#include "ssh/forwards/channel_bridge.hpp"
#include "ssh/forwards/forward_entry.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace pallex::ssh {

class SshSession;

// Local forward: every client gets a direct-tcpip channel to the forward's
// target (open_direct_tcpip_bridge). An accept failure writes "local listener
// accept failed: <error>" to standard error and is retried after a short pause.
core::Task<void> run_local_forward_listener(boost::asio::ip::tcp::acceptor listener, ForwardEntryPtr forward,
                                            std::shared_ptr<SshSession> session);

// Dynamic forward: every client is served by the local SOCKS5 server; one that
// ends with a failure writes "socks5 connection ended: <failure>" to standard error.
core::Task<void> run_dynamic_forward_listener(boost::asio::ip::tcp::acceptor listener, ForwardEntryPtr forward,
                                              std::shared_ptr<SshSession> session);

// Opens a direct-tcpip channel to target_host:target_port within the forward
// channel-open limit and bridges it to `client`. A failed or timed-out open
// writes "direct-tcpip open failed: <why>" / "direct-tcpip open to <h>:<p>
// timed out" to standard error, closes the client, and closes the session when
// its transport turns out to be gone, so that its supervisor notices.
core::Task<void> open_direct_tcpip_bridge(std::shared_ptr<SshSession> session, boost::asio::ip::tcp::socket client,
                                          std::string target_host, std::uint16_t target_port, StopFlag stop);

}  // namespace pallex::ssh
