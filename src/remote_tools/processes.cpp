#include "remote_tools/processes.hpp"

#include "remote_tools/limits.hpp"
#include "core/text.hpp"

namespace pallex::remote_tools {

namespace {

// What kill printed (its messages go to standard output), without the marker line.
std::string kill_message(std::string_view output, std::string_view marker) {
  std::string message;
  for (std::string_view line : core::output_lines(output)) {
    line = core::trim_ws(line);
    if (line.empty() || core::starts_with(line, marker)) continue;
    if (!message.empty()) message += ' ';
    message += line;
  }
  return message;
}

// kill's status 1 covers both a refused signal and a vanished process; only
// its message tells them apart (LC_ALL=C keeps that message in English).
bool says_no_such_process(std::string_view message) {
  return message.find("No such process") != std::string_view::npos;
}

std::string kill_step(std::string_view signal, std::uint32_t pid, std::string_view marker) {
  return "LC_ALL=C kill -" + std::string(signal) + " " + std::to_string(pid) + " 2>&1; echo " + std::string(marker) +
         "$?";
}

}  // namespace

core::Task<core::Result<std::vector<ProcessEntry>>> list_processes(ToolRunner run) {
  auto out_task = run({std::string(kProcessListCommand), kProcessListLimitS, std::nullopt});
  auto out = co_await std::move(out_task);
  if (!out) co_return std::move(out).error();
  if (out->exit_code != 0)
    co_return core::fail("proc.ps_failed: exit=" + std::to_string(out->exit_code) +
                         " stderr=" + core::trimmed(out->stderr_text));
  co_return parse_process_list(out->stdout_text);
}

core::Result<void> check_pid(std::uint64_t pid) {
  if (pid == 0 || pid > kMaxPid) return core::fail("proc.invalid_pid: " + std::to_string(pid));
  return {};
}

core::Task<core::Result<std::string>> kill_process(ToolRunner run, std::uint32_t pid,
                                                   std::optional<std::uint64_t> grace_ms) {
  if (auto valid = check_pid(pid); !valid) co_return std::move(valid).error();
  const std::string id = std::to_string(pid);
  const std::uint64_t grace = std::max(grace_ms.value_or(kKillDefaultGraceMs), kKillMinGraceMs);

  // TERM. A status other than 1 goes on to the wait: the process may be gone already.
  auto term_task = run({kill_step("TERM", pid, "__TERM_EXIT="), kKillStepLimitS, std::nullopt});
  auto term = co_await std::move(term_task);
  if (!term) co_return std::move(term).error();
  const auto term_status = find_marker_exit_code(term->stdout_text, "__TERM_EXIT=");
  if (!term_status)
    co_return core::fail("proc.kill_failed: TERM did not report exit code (stderr=" + core::trimmed(term->stderr_text) +
                         ")");
  if (*term_status == 1) {
    const std::string message = kill_message(term->stdout_text, "__TERM_EXIT=");
    if (says_no_such_process(message)) co_return core::fail("proc.kill_failed: TERM on pid " + id + " (" + message + ")");
    co_return core::fail("proc.permission_denied: " + core::trimmed(term->stderr_text));
  }

  // Wait: five checks 0.2 s apart, whatever the grace. A zombie has ended:
  // `kill -0` still finds it while its parent has not reaped it (a container
  // whose first process reaps nothing keeps it so), so its state in
  // /proc/<pid>/stat (the letter after the command's closing parenthesis,
  // which the command itself may contain) is asked first.
  const std::string wait_line = "for i in $(seq 1 5); do s=$(cat /proc/" + id + "/stat 2>/dev/null); s=${s##*\") \"}; " +
                                "case $s in Z*) echo __GONE=1; exit 0;; esac; if kill -0 " + id +
                                " 2>/dev/null; then sleep 0.2; else echo __GONE=1; exit 0; fi; done; echo __ALIVE=1";
  auto wait_task = run({wait_line, grace / 1000 + kKillWaitExtraS, std::nullopt});
  auto wait = co_await std::move(wait_task);
  if (!wait) co_return std::move(wait).error();
  if (wait->stdout_text.find("__GONE=1") != std::string::npos) co_return "TERM pid " + id;

  // KILL: success only when kill itself reports it.
  auto kill_task = run({kill_step("KILL", pid, "__KILL_EXIT="), kKillStepLimitS, std::nullopt});
  auto kill = co_await std::move(kill_task);
  if (!kill) co_return std::move(kill).error();
  const auto kill_status = find_marker_exit_code(kill->stdout_text, "__KILL_EXIT=");
  if (!kill_status)
    co_return core::fail("proc.kill_failed: KILL did not report exit code (stderr=" + core::trimmed(kill->stderr_text) +
                         ")");
  if (*kill_status == 0) co_return "TERM then KILL pid " + id;
  const std::string message = kill_message(kill->stdout_text, "__KILL_EXIT=");
  // It ended between the wait and KILL: TERM did the work.
  if (*kill_status == 1 && says_no_such_process(message)) co_return "TERM pid " + id;
  if (*kill_status == 1)
    co_return core::fail("proc.permission_denied: KILL refused on pid " + id + " (" + core::trimmed(kill->stderr_text) + ")");
  co_return core::fail("proc.kill_failed: KILL on pid " + id + " exit=" + std::to_string(*kill_status) + " (" +
                       message + ")");
}

}  // namespace pallex::remote_tools
