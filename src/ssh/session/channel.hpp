#pragma once
// A handle to one SSH channel. The channel itself lives in its connection's
// actor (ssh/session/connection_actor.hpp), on the connection's strand; every
// call here runs there (hopping over and back), so callers may run on any executor.
//
// Reading: the actor moves the channel's data into a bounded inbox only while
// the inbox has room. A channel nobody reads keeps its receive window closed,
// so the server stops sending and memory stays bounded. `next_message` takes
// the next item in arrival order: all data first, then end of data, exit
// status or signal, then close; after that (or once the transport is gone)
// it gives nothing.
//
// Writing: `write` hands bytes to the transport as the remote window allows
// and returns when all of them are handed over; it never buffers without bound.
//
// Code that runs on the channel's strand (`executor()`) makes these calls in
// place, without a hop: a bridge between the channel and a socket runs there.
//
// The handle is shared: copies name the same channel. The channel is closed
// and freed when the last copy goes, or earlier by `close()`.

#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pallex::ssh {

namespace detail {
struct ChannelState;
}

// ---- what a channel receives ----
struct ChannelData {
  std::string bytes;
};
// Extended data; type 1 is standard error.
struct ChannelExtendedData {
  std::uint32_t type = 1;
  std::string bytes;
};
struct ChannelEof {};
struct ChannelExitStatus {
  std::int32_t status = 0;  // the server's unsigned 32-bit value taken as signed
};
// The signal that ended the remote command, without a "SIG" prefix ("KILL").
struct ChannelExitSignal {
  std::string name;
  bool core_dumped = false;
  std::string message;
};
struct ChannelClose {};

using ChannelMessage =
    std::variant<ChannelData, ChannelExtendedData, ChannelEof, ChannelExitStatus, ChannelExitSignal, ChannelClose>;

class SshChannel {
 public:
  SshChannel() = default;
  explicit SshChannel(std::shared_ptr<detail::ChannelState> state);

  explicit operator bool() const { return state_ != nullptr; }

  // ---- requests: each waits for the server's answer, within the channel-request time limit ----
  // Failure texts: "<request> request failed: <library text>", "<request> request timed out",
  // "ssh transport closed", "ssh channel closed"; an exec command longer than the server
  // takes is not sent: "exec request not sent: the command is <N> bytes, longer than ...".
  core::Task<core::Result<void>> request_exec(std::string command);
  core::Task<core::Result<void>> request_pty(std::string term, std::uint32_t cols, std::uint32_t rows);
  core::Task<core::Result<void>> change_pty_size(std::uint32_t cols, std::uint32_t rows);
  core::Task<core::Result<void>> request_shell();
  core::Task<core::Result<void>> request_env(std::string name, std::string value);
  core::Task<core::Result<void>> request_subsystem(std::string name);
  core::Task<core::Result<void>> request_auth_agent();

  // ---- data ----
  // The next message; nothing at the end of the stream (after close, or the transport is gone).
  core::Task<std::optional<ChannelMessage>> next_message();
  // Sends all of `bytes` as channel data, waiting for window; "ssh channel closed" when the
  // channel (or its write side) is gone, "ssh transport closed" when the transport is.
  core::Task<core::Result<void>> write(std::string bytes);
  // The same for bytes the caller keeps, unchanged, until this returns: they are
  // handed to the transport in order, a part larger than kChannelJoinedWriteMax
  // without a copy of its own; a run of smaller ones goes joined, in one SSH packet.
  core::Task<core::Result<void>> write_parts(std::vector<std::string_view> parts);
  // Sends end of data (our side writes no more).
  core::Task<core::Result<void>> send_eof();
  // Asks the server to send the channel's program a signal ("HUP": no "SIG"
  // prefix); no answer is asked for. Fails as a write does.
  core::Task<core::Result<void>> send_signal(std::string name);
  // Sends close; the stream ends, and later calls fail or give nothing. Never fails.
  core::Task<void> close();
  // Waits, within the channel-request time limit, until the server has closed
  // its side too (it frees the channel's resources then; sshd counts a channel
  // against MaxSessions until its command has ended).
  core::Task<void> wait_closed();

  // The strand of the channel's connection; only for a channel that was opened.
  boost::asio::any_io_executor executor() const;

  // Whether the server closed the channel or the transport ended.
  bool remote_closed() const;
  // Whether the server closed the channel before it answered any request on
  // it or sent anything on it: nothing was carried out on that channel.
  bool closed_unused() const;

  const std::shared_ptr<detail::ChannelState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace pallex::ssh
