/*
 * Wraps one run_exec_channel call in progress events: the final event is prepared first, and each
 * outcome only fills in its error or cancelled field before it is sent.
 */
#include "ssh/session/exec_progress.hpp"

#include "core/fs_progress.hpp"
#include "core/operations.hpp"
#include "core/text.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/session_registry.hpp"

namespace pallex::ssh {
core::Task<void> exec_with_progress(std::string op_id, std::string session_id, std::string command,
                                    std::optional<std::uint64_t> timeout_secs) {
  core::FsProgress last;
  last.current_path = command;
  last.stage = "finalizing";
  last.done = true;
  auto session = lookup_ssh_session(session_id);
  if (!session) {
    last.error = core::fmt_app_error(session.error());
    core::emit_fs_progress(op_id, last);
    co_return;
  }
  // Registered before the working event goes out, so a cancel sent in answer to that event already
  // finds the flag.
  auto cancel = core::register_fs_operation(op_id);
  core::FsProgress working;
  working.current_path = command;
  working.stage = "working";
  core::emit_fs_progress(op_id, working);
  auto job = run_exec_channel(std::move(*session), command, timeout_secs, cancel);
  auto result = co_await std::move(job);
  core::unregister_fs_operation(op_id, cancel);
  if (result) {
    if (result->exit_code != 0) {
      std::string why = core::trimmed(result->stderr_text);
      if (why.empty()) why = core::trimmed(result->stdout_text);
      if (why.empty()) why = "exit code " + std::to_string(result->exit_code);
      last.error = std::move(why);
    }
  } else if (core::failure_text(result.error()) == "cancelled") {
    // Cancellation arrives as an ordinary failure and is told apart by its exact text, which must
    // stay the one race() gives in exec.cpp.
    last.cancelled = true;
  } else {
    last.error = core::fmt_app_error(result.error());
  }
  core::emit_fs_progress(op_id, last);
}

}  // namespace pallex::ssh
