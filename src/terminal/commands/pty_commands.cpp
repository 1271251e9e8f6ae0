/*
 * Reads the page's arguments, hands them to the local terminal functions and turns the results
 * into JSON. Creation is the one asynchronous command: it fills a `LocalPtyRequest`, waits for the
 * pool and answers with an id, which the other commands take as `ptyId`. Writing, resizing and
 * attaching pass an error on to the page.
 */
#include "terminal/commands.hpp"
#include "terminal/commands/env_arg.hpp"
#include "terminal/pty_session.hpp"

#include <map>

namespace pallex::terminal {
namespace {

// "environmentRestore": an object of texts, kept in name order.
struct RestoreArg {
  std::map<std::string, std::string> values;
  // One value that is not a text refuses the whole argument: {"A": "1", "B": null} sets `error`
  // and returns nothing, although A had been read.
  static std::optional<RestoreArg> from_json_arg(const core::Json& v, std::string& error) {
    if (!v.is_object()) {
      error = "invalid type: " + core::describe_json_value(v) + ", expected a map";
      return std::nullopt;
    }
    RestoreArg out;
    for (const auto& [name, value] : v.items()) {
      if (!value.is_string()) {
        error = "invalid type: " + core::describe_json_value(value) + ", expected a string";
        return std::nullopt;
      }
      out.values[name] = value.get<std::string>();
    }
    return out;
  }
};


}  // namespace

// pty_*: local terminals.
core::Commands pty_commands() {
  return {
    core::async_command("pty_create", [](core::Args args) -> core::Task<core::CommandResult> {
      // The request and `args`, which is taken by value, live in the coroutine's frame, so both
      // stay valid while the creation on the pool is awaited.
      LocalPtyRequest request;
      request.shell = args.required<std::string>("shell");
      request.cwd = args.optional_path("cwd");
      request.cols = args.required<std::uint16_t>("cols");
      request.rows = args.required<std::uint16_t>("rows");
      if (auto env = args.optional<EnvPairsArg>("env")) request.env = std::move(env->pairs);
      // A mode left out goes on as an empty text and names left out as an empty list, so creation
      // cannot tell an absent one from one given empty.
      request.environment.mode = args.optional<std::string>("environmentMode").value_or("");
      request.environment.names = args.optional<std::vector<std::string>>("environmentNames").value_or(std::vector<std::string>{});
      if (auto restore = args.optional<RestoreArg>("environmentRestore")) request.environment.restore = std::move(restore->values);
      (void)args.optional<bool>("loginShell");  // local shells take no login flag
      request.startup_script = args.optional<std::string>("startupScript").value_or("");
      auto id = co_await create_local_pty_on_pool(request);
      if (!id) co_return id.error();
      co_return core::Json(*id);
    }),

    core::sync_command("pty_write", [](const core::Args& args) -> core::CommandResult {
      const auto id = args.required<std::string>("ptyId");
      const auto data = args.required<std::string>("data");
      return core::null_or_error(write_pty(id, data));
    }),

    core::sync_command("pty_resize", [](const core::Args& args) -> core::CommandResult {
      const auto id = args.required<std::string>("ptyId");
      const auto cols = args.required<std::uint16_t>("cols");
      const auto rows = args.required<std::uint16_t>("rows");
      // Columns come before rows; both have the same type, so swapping them would compile
      // unnoticed.
      return core::null_or_error(resize_pty(id, cols, rows));
    }),

    core::sync_command("pty_kill", [](const core::Args& args) -> core::CommandResult {
      // The answer carries nothing from the kill: null does not tell the page that a terminal had
      // this id.
      kill_pty(args.required<std::string>("ptyId"));
      return core::Json(nullptr);
    }),

    core::sync_command("pty_attach", [](const core::Args& args) -> core::CommandResult {
      const auto id = args.required<std::string>("ptyId");
      // `afterSeq` is passed on as an optional, which keeps a call without it apart from one that
      // gives 0.
      auto snapshot = attach_pty(id, args.optional<std::uint64_t>("afterSeq"));
      if (!snapshot) return snapshot.error();
      return serialize_attach_snapshot(*snapshot);
    }),

    // Consumers detach through the output commands; this is accepted for the page's sake.
    core::sync_command("pty_detach", [](const core::Args& args) -> core::CommandResult {
      (void)args.required<std::string>("ptyId");
      // The id is read and dropped; no terminal is looked up, and its consumers stay as they were.
      return core::Json(nullptr);
    }),

    // No directory of the foreground process is determined; the page follows the shell's own reports.
    core::sync_command("pty_foreground_cwd", [](const core::Args& args) -> core::CommandResult {
      (void)args.required<std::string>("ptyId");
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::terminal
