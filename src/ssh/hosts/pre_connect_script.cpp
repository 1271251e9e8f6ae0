/*
 * Runs a host's script through /bin/sh before connecting and polls it until it exits or its time
 * runs out. The child belongs to a guard in the coroutine's frame, so each way out, including
 * destruction of the suspended coroutine, goes through the same clean-up.
 */
#include "ssh/hosts/pre_connect_script.hpp"

#include "core/async/timeout.hpp"
#include "platform/launcher.hpp"
#include "ssh/limits.hpp"

#include <chrono>

namespace pallex::ssh {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

// Kills a script still running when its run ends early (the connection was
// abandoned) and reaps it off the runtime.
struct ScriptGuard {
  std::optional<platform::ChildProcess> child;
  ~ScriptGuard() {
    if (!child || child->try_wait()) return;
    child->kill();
    // Waiting can block, so it moves to a blocking job; the shared pointer keeps the child alive
    // there after this guard is gone.
    core::run_blocking([c = std::make_shared<platform::ChildProcess>(std::move(*child))] { c->wait(); });
  }
};

}  // namespace

std::string trim_script(std::string_view script) {
  const auto begin = script.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  // For "  ls \n" begin is 2 and end is 3, so two characters are kept.
  const auto end = script.find_last_not_of(kWhiteSpace);
  return std::string(script.substr(begin, end - begin + 1));
}

core::Task<PreConnectOutcome> run_pre_connect_script(std::string script) {
  const std::string text = trim_script(script);
  if (text.empty()) co_return PreConnectOutcome::Skipped;
  auto spawned = co_await core::join_blocking_job([&] { return platform::Launcher("/bin/sh").arg("-c").arg(text).spawn(); });
  if (!spawned.ok() || !*spawned.value) co_return PreConnectOutcome::NotStarted;
  ScriptGuard guard{std::move(**spawned.value)};

  const auto& timing = ssh_timing();
  const auto deadline = std::chrono::steady_clock::now() + timing.pre_connect_script;
  // The exit is tested before the deadline, so a script that ended during the last sleep counts as
  // finished.
  while (!guard.child->try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return PreConnectOutcome::TimedOut;  // the guard kills it
    co_await core::async::sleep_for(timing.pre_connect_poll);
  }
  // Says only that the script ended; its exit status is not looked at.
  co_return PreConnectOutcome::Finished;
}

}  // namespace pallex::ssh
