#pragma once
// Carries bytes both ways between an SSH channel and a local stream socket (a
// TCP connection of a forward, or the local agent's Unix socket). Each
// direction ends by itself and passes its end on (end of data on the channel,
// a shut-down sending side on the socket); the bridge returns when both have
// ended. It never reports an error: a failed read or write ends its direction.

#include "core/runtime.hpp"
#include "ssh/session/channel.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <memory>

namespace pallex::ssh {

using StopFlag = std::shared_ptr<const std::atomic<bool>>;

// Reads at most kForwardCopyChunkMax bytes at a time from the socket and writes
// each read to the channel before the next one, so a slow channel holds the
// socket back. `stop` (may be null) is read before every read of either side.
// The caller keeps the channel and closes it afterwards; the socket is closed
// here. Runs on the channel's strand, where the socket's reads and writes
// complete too, so no byte changes threads between the socket and libssh.
core::Task<void> bridge_channel_tcp(boost::asio::ip::tcp::socket socket, SshChannel& channel, StopFlag stop);
core::Task<void> bridge_channel_unix(boost::asio::local::stream_protocol::socket socket, SshChannel& channel,
                                     StopFlag stop);

}  // namespace pallex::ssh
