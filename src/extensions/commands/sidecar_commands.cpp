/*
 * Maps sidecar requests onto the functions that start, call and end a plugin's sidecar. Those
 * three run as blocking jobs that a coroutine awaits; only the platform key is answered directly.
 * Arguments are copied into locals before a job starts, because the job holds references to them
 * and the coroutine's frame keeps them alive until it has joined.
 */
#include "extensions/commands.hpp"
#include "extensions/sidecar.hpp"

namespace pallex::extensions {

core::Commands sidecar_commands() {
  return {
    core::async_command("sidecar_spawn", [](core::Args args) -> core::Task<core::CommandResult> {
      auto plugin_id = args.required<std::string>("pluginId");
      auto bin_path = args.path("binPath");
      auto argv = args.required<std::vector<std::string>>("args");
      // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
      auto job = [&] { return spawn_sidecar(plugin_id, bin_path, argv); };
      auto spawned = co_await core::join_blocking_result(std::move(job));
      if (!spawned) co_return std::move(spawned).error();
      co_return core::Json(nullptr);
    }),

    core::async_command("sidecar_call", [](core::Args args) -> core::Task<core::CommandResult> {
      auto plugin_id = args.required<std::string>("pluginId");
      auto method = args.required<std::string>("method");
      auto params = args.optional<std::string>("paramsJson");
      auto timeout = args.optional<std::uint64_t>("timeoutMs");
      // timeout goes on as given, empty when the caller named none; the handler sets no limit
      // itself.
      auto job = [&] { return call_sidecar(plugin_id, method, params, timeout); };
      auto reply = co_await core::join_blocking_result(std::move(job));
      co_return reply;
    }),

    core::async_command("sidecar_kill", [](core::Args args) -> core::Task<core::CommandResult> {
      auto plugin_id = args.required<std::string>("pluginId");
      auto job = [&] { kill_sidecar(plugin_id); };
      auto joined = co_await core::join_blocking_job(std::move(job));
      // The job drops any result of kill_sidecar, so the only failure reported here is that of the
      // job.
      if (!joined.ok()) co_return core::fail("sys.spawn_blocking_failed: " + joined.failure);
      co_return core::Json(nullptr);
    }),

    core::sync_command("sidecar_platform_key", [](const core::Args&) -> core::CommandResult {
      return core::Json(std::string(sidecar_platform_key()));
    }),
  };
}

}  // namespace pallex::extensions
