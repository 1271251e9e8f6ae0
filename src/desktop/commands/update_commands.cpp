#include "desktop/commands.hpp"
#include "desktop/update/updater.hpp"

namespace pallex::desktop {

// update_check, update_download_and_install, update_install_and_restart.
core::Commands update_commands() {
  auto start_job = [](core::Args args) -> core::Task<core::CommandResult> {
    start_update_job(args.required<std::string>("opId"));
    co_return core::Json(nullptr);
  };
  return {
    core::async_command("update_check", [](core::Args) -> core::Task<core::CommandResult> {
      auto job = [] { return check_for_update(); };
      auto checked = co_await core::join_blocking_result(std::move(job));
      if (!checked) co_return std::move(checked).error();
      co_return *checked ? (*checked)->to_json() : core::Json(nullptr);
    }),
    // Two names for one operation: both start the update job and reply at once.
    core::async_command("update_download_and_install", start_job),
    core::async_command("update_install_and_restart", start_job),
  };
}

}  // namespace pallex::desktop
