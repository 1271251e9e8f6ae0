#pragma once
// The one coroutine that drives an authenticated SSH connection (a session's
// target or a jump hop) on the connection's strand. No libssh call on the
// connection runs anywhere else once the actor has started.
//
// It waits for the socket (or a wake from a caller), then reads on while the
// socket is readable (libssh reads at most 4 KiB a call, served from the
// read-ahead of its descriptor, platform/read_ahead.hpp), moves channel data
// into each channel's bounded inbox while it has room, flushes pending
// output, and hands the server's own channel opens to the client handler
// (ssh/session/client_handler.hpp). Global requests (tcpip-forward,
// cancel-tcpip-forward, the keepalive probe) go out one at a time: libssh has
// a single pending-reply slot for them. A peer that sends nothing for a
// keepalive interval is probed; one that stays silent past the dead-peer
// limit (ssh_timing()) is taken as gone, like a transport that failed.

#include "core/async/watch.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session/channel.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

namespace pallex::ssh {

class SshConnection;
class SshSession;

class ConnectionActor : public std::enable_shared_from_this<ConnectionActor> {
 public:
  // Starts the actor on an authenticated connection that nothing else drives any more.
  static std::shared_ptr<ConnectionActor> start(std::shared_ptr<SshConnection> connection);
  ~ConnectionActor();

  // Host and port of the connection, for labels.
  const std::string& host() const;
  std::uint16_t port() const;
  // The longest command the server takes in one exec request (ssh/session/request_limits.hpp).
  std::size_t max_exec_command_bytes() const;

  // ---- channels ----
  // Opens a session channel, waiting for the server's answer within the channel-open
  // time limit. Failures: the library's text of the refusal ("Channel opening failure:
  // channel 4 error (2) open failed"), "channel open timed out", "ssh transport closed".
  // `refusal_reason` receives the server's reason code when it refused.
  core::Task<core::Result<SshChannel>> open_session_channel(std::uint32_t* refusal_reason = nullptr);
  // Opens a direct-tcpip channel to host:port (originator as given), same failures.
  core::Task<core::Result<SshChannel>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                         std::string originator_host = "127.0.0.1",
                                                         std::uint16_t originator_port = 0,
                                                         std::uint32_t* refusal_reason = nullptr);

  // ---- global requests, one at a time ----
  // tcpip-forward: the port the server bound (the given one, or the one it picked for 0).
  // Failures: "tcpip-forward request failed: <text>", "tcpip-forward request timed out"
  // (after `limit`, else the global-request time limit), "ssh transport closed", and
  // "sshd returned invalid remote port: <P>" when it picked no port in 1..65535.
  core::Task<core::Result<std::uint16_t>> request_remote_forward(
      std::string bind_host, std::uint16_t bind_port, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // cancel-tcpip-forward with the port really bound; same failure forms.
  core::Task<core::Result<void>> cancel_remote_forward(std::string bind_host, std::uint16_t bound_port);

  // ---- liveness and the end ----
  // False once the transport failed, the peer went silent or `disconnect` ran.
  bool transport_open() const;
  // The bytes the server has sent so far (any byte is a sign of life).
  std::uint64_t bytes_heard() const;
  // Whether the server sends anything within `limit`: a keepalive probe goes
  // out (unless one is on its way already) and any byte that arrives counts.
  // False once the transport has ended.
  core::Task<bool> hear_from_peer(std::chrono::milliseconds limit);
  // Becomes true when the transport is found gone (not when `disconnect` ends it).
  core::async::WatchReceiver<bool> transport_lost() const;
  // Sends SSH disconnect (reason 11, by application), ends every channel (their
  // streams end), stops the actor and closes the socket. Bounded by the disconnect
  // time limit; the socket is force-closed when it runs out. Idempotent.
  core::Task<void> disconnect();

  // ---- the handler slot: the session the server's own channel opens are for ----
  void set_session(const std::shared_ptr<SshSession>& session);
  void clear_session();
  std::shared_ptr<SshSession> session() const;

  // Internal: the actor's own state (ssh/session/actor_core.hpp).
  struct Core;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit ConnectionActor(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  static core::Task<void> disconnect_core(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace pallex::ssh
