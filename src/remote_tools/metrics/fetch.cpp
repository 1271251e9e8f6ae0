/*
 * Runs a shell script on the remote host through the given runner and turns its printed text into
 * a sample. An inner coroutine runs and parses, passing on the runner's error, a non-zero exit or
 * a parse failure, and the outer one bounds both steps with a single time limit.
 */
#include "remote_tools/metrics/fetch.hpp"

#include "core/async/timeout.hpp"
#include "remote_tools/limits.hpp"
#include "core/text.hpp"

namespace pallex::remote_tools {

// The marker lines must match the strings sample.cpp looks for, character for character. An
// unsupported host still exits 0, so it counts as an answer, while `set -e` turns a failing `cat`
// or `df` into a non-zero exit.
const std::string_view kRemoteMetricsScript =
    "set -e\n"
    "platform=$(uname -s 2>/dev/null) || platform=unknown\n"
    "printf '%s\\n' '__PALLEX_METRICS_V1'\n"
    "printf 'platform=%s\\n' \"$platform\"\n"
    "if [ \"$platform\" != Linux ] || [ ! -r /proc/stat ] || [ ! -r /proc/meminfo ] || [ ! -r /proc/net/dev ]; then\n"
    "  printf '%s\\n' 'supported=false'\n"
    "  exit 0\n"
    "fi\n"
    "printf '%s\\n' 'supported=true'\n"
    "printf '%s\\n' '__PALLEX_PROC_STAT_BEGIN'\n"
    "cat /proc/stat\n"
    "printf '%s\\n' '__PALLEX_PROC_STAT_END'\n"
    "printf '%s\\n' '__PALLEX_PROC_MEMINFO_BEGIN'\n"
    "cat /proc/meminfo\n"
    "printf '%s\\n' '__PALLEX_PROC_MEMINFO_END'\n"
    "printf '%s\\n' '__PALLEX_PROC_NET_DEV_BEGIN'\n"
    "cat /proc/net/dev\n"
    "printf '%s\\n' '__PALLEX_PROC_NET_DEV_END'\n"
    "printf '%s\\n' '__PALLEX_DF_BEGIN'\n"
    "LC_ALL=C df -P /\n"
    "printf '%s\\n' '__PALLEX_DF_END'\n";

namespace {

core::Task<core::Result<RemoteMetricsSample>> run_and_parse(ToolRunner run) {
  auto out_task = run({std::string(kRemoteMetricsScript), kMetricsExecLimitS, std::nullopt});
  auto out = co_await std::move(out_task);
  if (!out) co_return std::move(out).error();
  if (out->exit_code != 0) {
    std::string message = "remote metrics command failed with exit code " + std::to_string(out->exit_code);
    if (const std::string reason = core::trimmed(out->stderr_text); !reason.empty()) message += ": " + reason;
    co_return core::fail(std::move(message));
  }
  co_return parse_remote_metrics(out->stdout_text);
}

}  // namespace

core::Task<core::Result<RemoteMetricsSample>> fetch_remote_metrics_sample(ToolRunner run) {
  auto job = run_and_parse(std::move(run));
  auto sample = co_await core::async::with_timeout(std::move(job), remote_tools_timing().sample_limit);
  // Only the outer layer is tested here; an error from the run or the parser sits inside *sample
  // and is returned unchanged.
  if (!sample) co_return core::AppError(core::AppErrorCode::SshConnectFailedOrTimeout);
  co_return std::move(*sample);
}

}  // namespace pallex::remote_tools
