/*
 * Lets the page create, move, show or hide, close and open externally a web pane that it names by
 * id. The handlers share one course: read the arguments, run the pane call as a blocking job, then
 * reply null or the call's error. The caller's label goes along with the id in each call.
 */
#include "desktop/commands.hpp"
#include "desktop/web_pane.hpp"

namespace pallex::desktop {

// web_pane_create, web_pane_sync, web_pane_close, web_pane_open_external.
// Each waits for the window's main thread, so it runs as a blocking job.
core::Commands web_pane_commands() {
  return {
    core::async_command("web_pane_create", [](core::Args args) -> core::Task<core::CommandResult> {
      auto id = args.required<std::string>("id");
      auto url = args.required<std::string>("url");
      auto bounds = args.required<Bounds>("bounds");
      // The captures are references to `args` and the locals in this coroutine's frame. The frame
      // stays suspended until the job is joined, so the job must not be detached or outlive the
      // co_await.
      auto job = [&] { return web_pane_create(args.caller_label(), id, url, bounds); };
      auto done = co_await core::join_blocking_result(std::move(job));
      if (!done) co_return std::move(done).error();
      co_return core::Json(nullptr);
    }),
    core::async_command("web_pane_sync", [](core::Args args) -> core::Task<core::CommandResult> {
      auto id = args.required<std::string>("id");
      auto bounds = args.required<Bounds>("bounds");
      auto visible = args.required<bool>("visible");
      auto job = [&] { return web_pane_sync(args.caller_label(), id, bounds, visible); };
      auto done = co_await core::join_blocking_result(std::move(job));
      if (!done) co_return std::move(done).error();
      co_return core::Json(nullptr);
    }),
    core::async_command("web_pane_close", [](core::Args args) -> core::Task<core::CommandResult> {
      auto id = args.required<std::string>("id");
      // Reading the id before the job starts keeps argument errors out of the blocking job.
      auto job = [&] { return web_pane_close(args.caller_label(), id); };
      auto done = co_await core::join_blocking_result(std::move(job));
      if (!done) co_return std::move(done).error();
      co_return core::Json(nullptr);
    }),
    core::async_command("web_pane_open_external", [](core::Args args) -> core::Task<core::CommandResult> {
      auto id = args.required<std::string>("id");
      auto job = [&] { return web_pane_open_external(args.caller_label(), id); };
      auto done = co_await core::join_blocking_result(std::move(job));
      if (!done) co_return std::move(done).error();
      co_return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::desktop
