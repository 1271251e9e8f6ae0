/*
 * Answers three queries about hosts, shells and keys. The host probe is itself a coroutine and is
 * awaited directly, while shell detection and the key fingerprint block and so run as blocking
 * jobs. Each result is turned into JSON only after the await.
 */
#include "desktop/commands.hpp"
#include "desktop/system/host_probe.hpp"
#include "desktop/system/key_fingerprint.hpp"
#include "desktop/system/shell_list.hpp"

namespace pallex::desktop {

// host_probe, list_shells, key_fingerprint.
core::Commands system_commands() {
  return {
    core::async_command("host_probe", [](core::Args a) -> core::Task<core::CommandResult> {
      auto host = a.required<std::string>("host");
      const auto port = a.required<std::uint16_t>("port");
      const auto timeout_ms = a.required<std::uint64_t>("timeoutMs");
      // Named arguments: g++ 12 may destroy a temporary with captures in a co_await expression twice.
      auto resolver = system_host_resolver();
      auto probe = probe_host(std::move(host), port, timeout_ms, std::move(resolver));
      co_return (co_await std::move(probe)).to_json();
    }),

    core::async_command("list_shells", [](core::Args) -> core::Task<core::CommandResult> {
      auto job = [] { return detect_shells(); };
      auto joined = co_await core::join_blocking_job(std::move(job));
      // detect_shells returns a plain value, not a result, so the failure handled here is that of
      // the job itself.
      if (!joined.ok()) co_return core::fail("sys.spawn_blocking_failed: " + joined.failure);
      co_return shells_to_json(*joined.value);
    }),

    core::async_command("key_fingerprint", [](core::Args a) -> core::Task<core::CommandResult> {
      auto path = a.path("keyPath");
      // The job holds its own copy of the path for use on the other thread.
      auto job = [path] { return run_ssh_keygen_fingerprint(path); };
      auto fp = co_await core::join_blocking_result(std::move(job));
      if (!fp) co_return std::move(fp).error();
      co_return fp->to_json();
    }),
  };
}

}  // namespace pallex::desktop
