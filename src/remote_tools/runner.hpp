#pragma once
// How every process, service and cron tool reaches a host: one shell command
// line run once over SSH exec, within a time limit, read back as standard
// output, standard error and exit code. The tools are written against
// `ToolRunner`, a runner already bound to one host, so the same script code
// runs on a session or, in tests, on a local shell.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session/exec.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::remote_tools {

// The outcome of one remote command, whatever its exit code.
using ExecResult = ssh::ExecResult;

// One command to run: its line, its time limit in whole seconds, and bytes for
// its standard input (closed at once when there are none).
struct ToolCommand {
  std::string line;
  std::uint64_t limit_s = 0;
  std::optional<std::string> input;
};

// Runs one command on the host it is bound to. A failure to run (no session, a
// channel failure, the limit expired) is an AppError; any exit code is a result.
using ToolRunner = std::function<core::Task<core::Result<ExecResult>>(ToolCommand)>;

// Runs `command` once on the SSH session `session_id` and hands back the SSH
// layer's outcome unchanged: the result whatever its exit code, or the layer's
// failure ("ssh session not found: <id>", "command timed out after <n>s" ...).
core::Task<core::Result<ExecResult>> run_remote_tool_command(std::string session_id, ToolCommand command);

// A runner bound to one SSH session.
ToolRunner session_tool_runner(std::string session_id);

// Whether the SSH session registry holds `session_id`.
bool is_registered_session(const std::string& session_id);

// The status a script printed after `marker` ("__TERM_EXIT=" then "$?"): the
// first line that begins with the marker once trimmed, its rest read as a
// signed 32-bit decimal number. Nothing when no line has the marker or the
// first one holds no such number (later lines are not looked at).
std::optional<std::int32_t> find_marker_exit_code(std::string_view text, std::string_view marker);

// `text` as one single-quoted shell word: a quote inside is written as a
// closed quote, an escaped quote and a reopened quote.
std::string shell_quote(std::string_view text);

}  // namespace pallex::remote_tools
