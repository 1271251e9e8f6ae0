/*
 * Runs an archive tool away from the calling coroutine and reports the outcome through a progress
 * callback. Both jobs first choose a command; if that fails, send_refusal sends the only event and
 * no operation is registered. Otherwise run_tool_job registers the id, runs the work on the
 * blocking pool and turns its result into the last event. The cancel flag reaches the tool as the
 * argument of the work function.
 */
#include "desktop/archive_jobs.hpp"

#include "core/operations.hpp"
#include "desktop/archive_tools.hpp"

#include <functional>

namespace pallex::desktop {
namespace {

FsProgress event(const std::string& path, const char* stage) {
  FsProgress p;
  p.current_path = path;
  p.stage = stage;
  return p;
}

void send_refusal(const ProgressFn& progress, const std::string& path, const core::AppError& error) {
  auto last = event(path, "finalizing");
  last.done = true;
  last.error = core::fmt_app_error(error);
  progress(last);
}

// Registers opId, sends "working", runs `work` on the blocking pool under the
// flag, removes its own registration and sends the last event.
core::Task<void> run_tool_job(std::string op_id, std::string path, ProgressFn progress,
                              std::function<core::Result<ToolOutput>(const core::CancelFlag&)> work) {
  // Registered before the first event, so the id is already known when the receiver of "working"
  // asks to cancel.
  const auto flag = core::register_fs_operation(op_id);
  progress(event(path, "working"));
  std::function<core::Result<ToolOutput>()> job = [work = std::move(work), flag] { return work(flag); };
  auto joining = core::join_blocking_job(std::move(job));
  auto joined = co_await std::move(joining);
  core::unregister_fs_operation(op_id, flag);

  auto last = event(path, "finalizing");
  last.done = true;
  // Three layers can fail, outermost first: the blocking job itself, the running of the tool, and
  // the tool by its exit code. `joined.value` is read only once the join is known to have
  // succeeded.
  if (!joined.ok()) {
    last.error = "archive.spawn_blocking_failed: " + joined.failure;
  } else if (auto& out = *joined.value; !out) {
    // Cancellation is recognised by this exact detail text and sets `cancelled` in place of
    // `error`; with any other text a stop would be shown as a failure.
    if (out.error().detail == "cancelled")
      last.cancelled = true;
    else
      last.error = core::fmt_app_error(out.error());
  } else if (out->exit_code != 0) {
    // With exit code 2, blank stderr and "bad file" on stdout, the error is "bad file"; with both
    // blank it is "exit code 2".
    last.error = pick_tool_error_text(out->stderr_text, out->stdout_text)
                     .value_or("exit code " + std::to_string(out->exit_code));
  }
  progress(last);
}

bool has_non_space(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") != std::string::npos; }

}  // namespace

std::optional<std::string> pick_tool_error_text(const std::string& stderr_text, const std::string& stdout_text) {
  if (has_non_space(stderr_text)) return stderr_text;
  if (has_non_space(stdout_text)) return stdout_text;
  return std::nullopt;
}

core::Task<void> run_extract_job(std::string op_id, std::string archive, std::string dest, ProgressFn progress) {
  auto command = select_extract_command(archive, dest, UnknownSuffixDetail::FullPath);
  if (!command) {
    send_refusal(progress, archive, command.error());
    co_return;
  }
  // The lambda holds its own copies of the inputs, since it runs on the blocking pool. It also
  // reshapes the extract result into the ToolOutput that run_tool_job expects.
  auto work = [command = *command, archive, dest](const core::CancelFlag& flag) -> core::Result<ToolOutput> {
    auto r = run_extract_tool(command, archive, dest, flag);
    if (!r) return std::move(r).error();
    return ToolOutput{std::move(r->stdout_text), std::move(r->stderr_text), r->exit_code};
  };
  auto job = run_tool_job(op_id, archive, progress, std::move(work));
  co_await std::move(job);
}

core::Task<void> run_compress_job(std::string op_id, std::string src, std::string archive, std::string format,
                                  ProgressFn progress) {
  // Choosing the command is itself done on the blocking pool, before the operation is registered,
  // so no cancel flag covers this step.
  std::function<core::Result<ToolCommand>()> select = [src, archive, format] {
    return select_compress_command(src, archive, format);
  };
  auto selecting = core::join_blocking_result(std::move(select));
  auto command = co_await std::move(selecting);
  if (!command) {
    send_refusal(progress, src, command.error());
    co_return;
  }
  auto work = [command = *command](const core::CancelFlag& flag) { return run_archive_tool(command, flag); };
  auto job = run_tool_job(op_id, src, progress, std::move(work));
  co_await std::move(job);
}

}  // namespace pallex::desktop
