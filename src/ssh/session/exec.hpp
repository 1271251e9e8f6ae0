#pragma once
// One remote command on a session: a channel of its own, the command as an
// exec request, standard output and standard error collected until the
// command's exit status and the channel's close, under a time limit.

#include "core/json.hpp"
#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session/owned_channel.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pallex::ssh {

class SshChannel;
class SshSession;

struct ExecResult {
  std::string stdout_text;  // decoded as UTF-8, invalid sequences as U+FFFD
  std::string stderr_text;
  std::int32_t exit_code = 0;

  // {"stdout", "stderr", "exitCode"}
  core::Json to_json() const;
};

// Runs `command` (sent unchanged) on the session. The time limit in seconds
// (absent: one day; 0 counts as 1; one beyond what the clock can count to is
// none) covers the whole run from the call on, including the wait for a channel slot. A set cancel flag is noticed within
// 200 ms. The channel is closed whatever the outcome. Failures:
//   "exec failed: the command is <N> bytes, longer than the <M> bytes the
//     server takes in one request" (nothing is sent; the session stays),
//   "channel_open_session failed: <why>",
//   "exec failed: <library text>" (the server refused the command, or the
//     transport is gone, in which case the session is closed),
//   "remote command killed by signal <NAME>" (the command ended by a signal;
//     the session stays open),
//   "ssh channel closed before remote exit status (transport likely died)",
//   "command output exceeds <N> bytes" (the collected output is capped),
//   "command timed out after <N>s", "cancelled".
core::Task<core::Result<ExecResult>> run_exec_channel(std::shared_ptr<SshSession> session, std::string command,
                                                      std::optional<std::uint64_t> timeout_secs,
                                                      core::CancelFlag cancel = {});

// The failure of an exec channel that did not start: "channel_open_session
// failed: <why>" when it did not open, else "exec failed: <why>" (the server
// refused the command, or the transport is gone, and then the session is closed).
core::Task<core::AppError> exec_start_failure(std::shared_ptr<SshSession> session, ChannelStartFailure failure);

// The output of an exec request sent on `reader`'s channel, collected until
// the channel closes: the result, or the failures of run_exec_channel (signal,
// no exit status, output too large).
core::Task<core::Result<ExecResult>> collect_exec_output(SshChannel reader);

// run_exec_channel without a cancel flag.
core::Task<core::Result<ExecResult>> exec_with_timeout(std::shared_ptr<SshSession> session, std::string command,
                                                       std::optional<std::uint64_t> timeout_secs);

// The same on the session registered under `id` ("ssh session not found: <id>").
core::Task<core::Result<ExecResult>> exec_on_session(std::string session_id, std::string command,
                                                     std::optional<std::uint64_t> timeout_secs);

// exec_on_session with `input` for the command's standard input: written
// whole, then end of file, before the output is read (for commands that read
// their input first, such as `crontab -`). "exec input failed: <why>" when it
// cannot be sent.
core::Task<core::Result<ExecResult>> exec_on_session_with_input(std::string session_id, std::string command,
                                                                std::string input,
                                                                std::optional<std::uint64_t> timeout_secs);

}  // namespace pallex::ssh
