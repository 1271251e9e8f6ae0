#pragma once
// A running remote watch agent (agent_program.hpp) on an exec channel of its
// own: starting it on an SSH session, and one exchange at a time with it, each
// a line written and a line read back. Reading a reply line into a record is
// the reply reader's; nothing here interprets a reply.
//
// Nothing from the remote side is ever run, and a path it reports is used only
// through `split_reported_path` or `check_reported_path`, which check every
// name in it.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session/channel.hpp"
#include "ssh/session/owned_channel.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

// Why an agent could not be started on a session.
enum class WatchStartFailure { SessionMissing, NoChannelCapacity, ChannelOpenFailed, ExecFailed };
// "session_missing", "no_channel_capacity", "channel_open_failed", "exec_failed".
std::string_view watch_start_failure_text(WatchStartFailure failure);

// Why one exchange with a running agent failed.
enum class WatchExchangeFailure {
  ChannelWriteFailed,
  ChannelClosed,
  ReplyTooLarge,
  HelperCommandMissing,  // the command ended with status 127: the host has no python3
  HelperExited,          // it ended otherwise, or by a signal
  InvalidReply,          // a line that is no reply (the reply reader's verdict)
};
// "channel_write_failed", "channel_closed", "reply_too_large", "helper_command_missing",
// "helper_exited", "invalid_reply".
std::string_view watch_exchange_failure_text(WatchExchangeFailure failure);

// One running agent. Dropping it closes its channel, which ends the agent (the
// end of its input), and gives the channel's slot back.
class WatchHelperSession {
 public:
  explicit WatchHelperSession(ssh::OwnedSshChannel channel);
  WatchHelperSession(WatchHelperSession&&) noexcept = default;
  WatchHelperSession& operator=(WatchHelperSession&&) noexcept = default;

  // Set when the agent starts and whenever a full scan completes while it runs.
  std::chrono::steady_clock::time_point last_full_scan;

 private:
  friend core::Task<core::Result<std::string, WatchExchangeFailure>> read_watch_helper_line(
      WatchHelperSession& helper, std::optional<std::string> line);
  // Takes one message into the state; the failure it ends the exchange with, if any.
  std::optional<WatchExchangeFailure> take_message(ssh::ChannelMessage& message);
  core::Task<WatchExchangeFailure> why_write_failed();

  // Channel data not yet taken as a line; at most kWatchReplyBufferMaxBytes.
  std::string read_buffer_;
  // How the command ended, once its status or signal came; and whether its output has.
  std::optional<WatchExchangeFailure> ended_;
  bool output_ended_ = false;
  ssh::OwnedSshChannel channel_;
};

// Starts the agent on the session: takes kAgentStartFreeChannels channel slots
// at once without waiting (keeping one for the agent's channel), opens the
// channel and sends the exec request of `watch_agent_command_line`. Nothing is
// written to the agent yet.
core::Task<core::Result<WatchHelperSession, WatchStartFailure>> start_watch_helper(const std::string& session_id);
// The same with another command line in place of the agent's (tests stand in
// for the agent with it).
core::Task<core::Result<WatchHelperSession, WatchStartFailure>> start_watch_helper_command(
    const std::string& session_id, std::string command_line);

// The start request: {"root":"<root>"} and a newline. A byte of the root that
// is not part of valid UTF-8 goes as the escape \udcXX (XX the byte), which the
// agent turns back into that byte.
std::string watch_start_request(std::string_view canonical_root);
inline constexpr std::string_view kWatchPollLine = "poll\n";

// Writes `line` first when one is given, then reads the channel up to the next
// newline and returns the bytes before it; the newline is consumed and what
// follows stays for the next call. Standard error, the end of the agent's
// output and window changes are passed over; the agent's exit, a signal or the
// channel's end before a whole line are failures. Unbounded in time: the
// caller races it against its own limit (and drops the agent when it runs out).
core::Task<core::Result<std::string, WatchExchangeFailure>> read_watch_helper_line(WatchHelperSession& helper,
                                                                                   std::optional<std::string> line);

// The names of a path the agent reported ('/'-separated, relative to the
// root), each accepted by is_valid_entry_name; nothing when one is not (an
// empty name, ".", "..", a '\') or the path is empty.
std::optional<std::vector<std::string_view>> split_reported_path(std::string_view path);

// The same check, telling apart a path that must be refused (a name that is
// empty, "." or "..") from one that holds a name sync cannot carry (a '\'),
// which is not refused but skipped: `unsupported_prefix` is then the path up
// to and including the first such name.
enum class ReportedPath { Valid, Refused, Unsupported };
ReportedPath check_reported_path(std::string_view path, std::string& unsupported_prefix);

}  // namespace pallex::sync
