/*
 * Declares the store and cancel commands as pairs of a name and a synchronous handler; the store
 * handlers pass on the error of a failed read or write.
 */
#include "app/commands.hpp"

#include "app/store.hpp"
#include "core/operations.hpp"

namespace pallex::app {

using core::Args;
using core::CommandResult;
using core::Json;

core::Commands shell_commands() {
  return {
    core::sync_command("store_read", [](const Args&) -> CommandResult {
      auto text = read_store();
      if (!text) return std::move(text).error();
      return Json(std::move(*text));
    }),

    core::sync_command("store_write", [](const Args& a) -> CommandResult {
      const auto json = a.required<std::string>("json");
      if (auto written = write_store(json); !written) return std::move(written).error();
      return Json(nullptr);
    }),

    core::sync_command("file_operation_cancel", [](const Args& a) -> CommandResult {
      // The reply says nothing about the cancellation itself: it is null, as after a write.
      core::cancel_operation(a.required<std::string>("opId"));
      return Json(nullptr);
    }),
  };
}

}  // namespace pallex::app
