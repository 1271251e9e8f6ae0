#include "desktop/commands.hpp"
#include "desktop/fonts/font_families.hpp"

namespace pallex::desktop {

// font_list_families (font_cache_* beside it once the cache is there).
core::Commands font_commands() {
  return {
    core::async_command("font_list_families", [](core::Args) -> core::Task<core::CommandResult> {
      auto job = [] { return scan_font_families(); };
      auto joined = co_await core::join_blocking_job(std::move(job));
      if (!joined.ok()) co_return core::fail("sys.spawn_blocking_failed: " + joined.failure);
      co_return font_families_to_json(*joined.value);
    }),
  };
}

}  // namespace pallex::desktop
