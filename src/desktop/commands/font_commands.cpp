/*
 * Offers the font commands: listing the installed families, and reporting on or filling the font
 * cache. The two cache commands first load the built-in settings and stop with that error if there
 * are none. The scan and the status check run on the blocking pool, while the download is a task
 * awaited directly.
 */
#include "desktop/commands.hpp"
#include "desktop/fonts/font_cache.hpp"
#include "desktop/fonts/font_families.hpp"

namespace pallex::desktop {

// font_list_families, font_cache_status, font_cache_download.
core::Commands font_commands() {
  return {
    core::async_command("font_list_families", [](core::Args) -> core::Task<core::CommandResult> {
      auto job = [] { return scan_font_families(); };
      auto joined = co_await core::join_blocking_job(std::move(job));
      // The scan itself has no error to pass on; only a failed join ends here.
      if (!joined.ok()) co_return core::fail("sys.spawn_blocking_failed: " + joined.failure);
      co_return font_families_to_json(*joined.value);
    }),

    core::async_command("font_cache_status", [](core::Args) -> core::Task<core::CommandResult> {
      auto settings = builtin_font_cache_settings();
      if (!settings) co_return std::move(settings).error();
      auto job = [s = std::move(*settings)] { return font_cache_status(s); };
      auto joined = co_await core::join_blocking_job(std::move(job));
      if (!joined.ok()) co_return core::fail(joined.failure);
      // Starting from an explicit array makes the reply [] rather than null when there are no
      // entries.
      core::Json list = core::Json::array();
      for (const auto& f : *joined.value) list.push_back(f.to_json());
      co_return list;
    }),

    core::async_command("font_cache_download", [](core::Args a) -> core::Task<core::CommandResult> {
      auto file = a.required<std::string>("file");
      auto settings = builtin_font_cache_settings();
      if (!settings) co_return std::move(settings).error();
      // Both arguments are moved into the task, so neither `settings` nor `file` may be used after
      // this line.
      auto download = font_cache_download(std::move(*settings), std::move(file));
      auto path = co_await std::move(download);
      if (!path) co_return std::move(path).error();
      co_return core::Json(std::move(*path));
    }),
  };
}

}  // namespace pallex::desktop
