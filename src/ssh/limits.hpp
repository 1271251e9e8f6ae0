#pragma once
// Sizes and time limits of the SSH connections, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pallex::ssh {

// ---- proxies ----
// An HTTP CONNECT reply is read in pieces of this size; its headers may not grow past the limit.
inline constexpr std::size_t kHttpProxyReadChunk = 512;
inline constexpr std::size_t kHttpProxyMaxHeaderBytes = 4096;
// RFC 1929 carries the user name and the password with one length byte each.
inline constexpr std::size_t kSocks5MaxCredentialBytes = 255;
inline constexpr std::size_t kSocks5MaxDomainBytes = 255;

// ---- connections ----
// Jump hosts a connection may go through before its target.
inline constexpr std::size_t kMaxJumpHosts = 4;
// Channels one pool session may carry, and sessions in a host's terminal pool,
// are clamped to 1..this; a pool session's idle limit to 1..kMaxIdleTimeoutSeconds.
inline constexpr std::uint64_t kMaxChannelsPerConnection = 256;
inline constexpr std::uint64_t kMaxPoolConnections = 256;
inline constexpr std::uint64_t kMaxIdleTimeoutSeconds = 3600;

// ---- agent ----
// The largest agent message accepted or relayed (the agent protocol's own bound).
inline constexpr std::size_t kAgentMessageMaxBytes = 256 * 1024;
// The most identities an agent listing may hold.
inline constexpr std::uint32_t kAgentIdentitiesMax = 2048;
// A busy agent socket (its backlog full) is tried again this often.
inline constexpr std::chrono::milliseconds kAgentConnectRetry{50};

// ---- forwards, agent forwarding, exec streams ----
// A bridge reads from its socket into one buffer and hands each read to the channel
// before it reads again. The buffer starts at the first size and doubles, up to the
// second, each time a read fills it: a busy stream then costs a wake-up of the
// session's strand per MiB instead of per 64 KiB (a loopback forward ran 3x faster),
// while a quiet connection keeps a small buffer.
inline constexpr std::size_t kForwardCopyChunkMin = 64 * 1024;
inline constexpr std::size_t kForwardCopyChunkMax = 1024 * 1024;
// Agent bridges that may run at once on one connection; a server asking for more is refused.
inline constexpr std::size_t kAgentBridgesPerConnection = 16;
// A failing forward listener waits this long before it accepts again, so it cannot spin.
inline constexpr std::chrono::milliseconds kForwardAcceptRetry{50};
// Stopping a forward waits for its listener to end at most this many times this long.
inline constexpr int kForwardStopChecks = 50;
inline constexpr std::chrono::milliseconds kForwardStopCheck{10};
// Commands (writes, kill) that may wait for one exec stream's reader.
inline constexpr std::size_t kExecStreamQueueCapacity = 64;
// Commands (writes, size changes, close) that may wait for one shell channel's task.
inline constexpr std::size_t kShellCommandQueueCapacity = 64;

// ---- shell channels ----
// The command a pane's shell starts with is at most this long (a request some
// servers take, whatever the pane's values): the shell integration itself is
// stored on the server first, and the command only runs it. The path the
// server names for it is at most the second.
inline constexpr std::size_t kRemoteShellCommandMaxBytes = 1024;
inline constexpr std::size_t kRemoteBootstrapPathMaxBytes = 512;

// ---- known_hosts and the client configuration ----
// Either file larger than this is refused, not read.
inline constexpr std::uint64_t kSshTextFileMaxBytes = 64ull * 1024 * 1024;
// The page lists, removes from and clears known_hosts on the main loop: there
// a larger file is refused (some ten thousand entries; connections still read
// it whole), so that no file can hold the main loop long.
inline constexpr std::uint64_t kKnownHostsPageMaxBytes = 1024 * 1024;

// ---- key files ----
// A private key file larger than this is refused before it is read.
inline constexpr std::uintmax_t kKeyFileMaxBytes = 1024 * 1024;
// A PuTTY key file's public or private part may span at most this many lines.
inline constexpr std::size_t kPpkMaxBlobLines = 4096;
// What a PuTTY key file may ask of Argon2 before it is refused as hostile.
inline constexpr std::uint32_t kPpkArgon2MaxMemoryKiB = 1024 * 1024;
inline constexpr std::uint32_t kPpkArgon2MaxPasses = 1000;
inline constexpr std::uint32_t kPpkArgon2MaxParallelism = 64;

// ---- sessions and channels ----
// Channels a new session may carry until its host's pool setting applies.
inline constexpr std::uint64_t kInitialChannelCapacity = 8;
// A new channel that the server closes before it did anything with it is
// opened again, up to this many channels in all (ssh/session/owned_channel.hpp).
inline constexpr int kFreshChannelAttempts = 3;
// One read of channel data out of libssh: what a round of the actor read off
// the socket at most (kActorReadBurst reads of 4 KiB), so that a fast stream
// reaches its reader in one message per round rather than one per packet.
inline constexpr std::size_t kChannelReadChunk = 256 * 1024;
// A channel's receive window: the server may send this much that the actor has
// not taken out of libssh yet. libssh alone keeps about 1.2 MB, which over a
// 50 ms round trip caps a channel near 25 MB/s; OpenSSH's client keeps 2 MiB.
// A channel whose inbox is full is not read, so its window still closes.
inline constexpr std::uint32_t kChannelReceiveWindow = 8 * 1024 * 1024;
// The window is topped up once this much has been taken since the last top-up,
// so a window adjust goes out per this many bytes, not per read.
inline constexpr std::size_t kChannelWindowTopUp = kChannelReceiveWindow / 4;
// Messages a channel's inbox holds before the actor stops reading that channel
// (the server's window then closes): at most this many read chunks per channel.
inline constexpr std::size_t kChannelInboxMessages = 8;
// What libssh reads off the socket in one call.
inline constexpr std::size_t kLibsshSocketRead = 4096;
// Socket reads (kLibsshSocketRead each) in a row before the actor serves its channels.
inline constexpr int kActorReadBurst = 64;
// Parts of one channel write (a flight of SFTP requests) that together hold at
// most this much are joined into one libssh write: one SSH packet and one
// socket write for the flight instead of one per part. Every server reads a
// payload of this size (kSshMinPayloadBytes); a larger part goes out as it is.
inline constexpr std::size_t kChannelJoinedWriteMax = 32 * 1024;
// Output an exec collects (standard output and error together) before it fails.
inline constexpr std::size_t kExecOutputMaxBytes = 64 * 1024 * 1024;
// What a server reads of one exec request. OpenSSH takes packets of up to
// 256 KiB and ends the connection for a longer one; Dropbear refuses commands
// longer than 9000 bytes; every server reads a payload of 32768 bytes. The
// request adds to its command its message type, channel, "exec", the reply
// flag and the command's length, and its packet the padding's length and up
// to 255 bytes of padding.
inline constexpr std::size_t kOpenSshMaxPacketBytes = 256 * 1024;
inline constexpr std::size_t kDropbearMaxCommandBytes = 9000;
inline constexpr std::size_t kSshMinPayloadBytes = 32768;
inline constexpr std::size_t kExecRequestOverheadBytes = 1 + 4 + 8 + 1 + 4 + 1 + 255;
// An exec without a time limit of its own waits this long (one day).
inline constexpr std::uint64_t kExecDefaultTimeoutSecs = 86400;

// Time limits of the SSH connections. Tests may shorten them through
// `ssh_timing()` before they start the work that reads them.
struct SshTiming {
  // TCP connection to a proxy.
  std::chrono::milliseconds proxy_connect{15000};
  // Every single read or write of a SOCKS5 or HTTP CONNECT negotiation.
  std::chrono::milliseconds proxy_io{15000};
  // TCP connection (direct) plus the SSH handshake; the handshake alone through a proxy.
  std::chrono::milliseconds handshake{70000};
  // How long a host-key prompt waits for the user's decision.
  std::chrono::milliseconds host_key_decision{60000};
  // A wait for a session's socket also ends after this long, so that input
  // libssh read but left unprocessed is handled (see SshConnection::wait_io).
  std::chrono::milliseconds libssh_repoll{200};
  // How often a session's transport is checked for a closed peer.
  std::chrono::milliseconds transport_watch{1000};
  // Connecting to the local SSH agent, and its identity listing.
  std::chrono::milliseconds agent_connect{3000};
  std::chrono::milliseconds agent_list{3000};
  // One agent identity's authentication attempt.
  std::chrono::milliseconds agent_identity_auth{60000};
  // An exec stream write waits this long for its reply, and at most this long
  // for room in the stream's queue (a remote side that does not read).
  std::chrono::milliseconds exec_stream_write_reply{5000};
  std::chrono::milliseconds exec_stream_queue_room{5000};
  // A shell channel write or size change waits this long for its reply, and at
  // most this long for room in the channel's command queue.
  std::chrono::milliseconds shell_command_reply{5000};
  std::chrono::milliseconds shell_command_queue_room{5000};
  // Every other login step (a password or key exchange with the server).
  std::chrono::milliseconds auth_step{70000};

  // A channel open, from the request to the server's answer.
  std::chrono::milliseconds channel_open{30000};
  // A channel request (exec, pty, shell, env, subsystem, agent) to its answer.
  std::chrono::milliseconds channel_request{30000};
  // A global request (tcpip-forward, cancel-tcpip-forward) to its answer.
  std::chrono::milliseconds global_request{30000};
  // Handing the disconnect to the transport; the socket is then closed regardless.
  std::chrono::milliseconds disconnect{5000};
  // One step of a session's close task (a shell channel's close command, a close hook).
  std::chrono::milliseconds close_step{10000};
  // A peer that sent nothing for this long is probed with a global request…
  std::chrono::milliseconds keepalive_interval{15000};
  // …and one that stays silent this long is taken as gone.
  std::chrono::milliseconds dead_peer_silence{60000};
  // How often an exec looks at its cancel flag.
  std::chrono::milliseconds exec_cancel_poll{200};
  // Opening the direct-tcpip channel that carries the next jump hop (the wait
  // for the previous hop included).
  std::chrono::milliseconds hop_channel_open{15000};
  // When a chain is given up, how long a hop's goodbye may take to pass
  // through the hop that carries it before that one is disconnected too.
  std::chrono::milliseconds hop_drain{2000};
  // A remote forward's tcpip-forward request to the server's answer.
  std::chrono::milliseconds remote_forward_request{10000};
  // Opening the direct-tcpip channel of a forwarded local connection, or of a SOCKS5 client.
  std::chrono::milliseconds forward_channel_open{15000};
  // Connecting a forwarded connection to its local target.
  std::chrono::milliseconds forward_local_connect{15000};
  // Every single read or write of the local SOCKS5 server.
  std::chrono::milliseconds socks5_io{15000};
  // A host's pre-connect script runs at most this long before it is killed
  // (the connection then goes on), looked at this often; the post-connect
  // script's exec on the new session is bounded too.
  std::chrono::milliseconds pre_connect_script{30000};
  std::chrono::milliseconds pre_connect_poll{25};
  std::chrono::milliseconds post_connect_script{15000};

  // ---- the connection manager (a host's supervisor and its passes) ----
  // A supervisor looks at its host at least this often, even when nothing signals.
  std::chrono::milliseconds supervisor_tick{1000};
  // After a pass without failures the next one is due this long after it.
  std::chrono::milliseconds pass_interval{1000};
  // After a failed pass: retry_base x 2^min(failed passes before it, 4), at most retry_cap.
  std::chrono::milliseconds retry_base{3000};
  std::chrono::milliseconds retry_cap{30000};
  // The length of one second of a pool session's idle time limit.
  std::chrono::milliseconds idle_second{1000};
  // Opening a pane's channel, from the session lookup to the start of its shell task.
  std::chrono::milliseconds pane_open{15000};
  // The server's answer to a pane's agent-forwarding request.
  std::chrono::milliseconds agent_forward_reply{5000};
  // Storing a pane's shell integration on the server, from the channel open
  // to the server's answer with the file's path.
  std::chrono::milliseconds bootstrap_upload{15000};
  // A session that ends this soon after a pane's shell started on it counts as
  // that pane's failure (the server would not carry it), paced by the back-off,
  // and a pass is not taken as a success while a pane started this recently.
  std::chrono::milliseconds pane_start_settle{5000};
};
SshTiming& ssh_timing();

}  // namespace pallex::ssh
