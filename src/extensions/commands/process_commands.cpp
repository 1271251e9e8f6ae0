/*
 * Maps process requests onto the functions that start, feed and end plugin processes. A spawn
 * request is gathered field by field from the arguments and answers with the id of the new
 * process; writes and kills name that id, and a last command ends the processes of one plugin. The
 * handlers are synchronous and keep no state of their own.
 */
#include "extensions/commands.hpp"
#include "extensions/plugin_process.hpp"

namespace pallex::extensions {
namespace {

// "env": absent or null, or an object of text values.
std::map<std::string, std::string> read_env(const core::Args& args) {
  std::map<std::string, std::string> env;
  const core::Json* v = args.find("env");
  // An absent or null env gives an empty map, the same as an empty object.
  if (!v || v->is_null()) return env;
  if (!v->is_object()) args.fail("env", "invalid type: " + core::describe_json_value(*v) + ", expected a map");
  for (const auto& [name, value] : v->items()) {
    // Numbers and booleans are refused instead of being turned into text, so {"PORT": 80} fails
    // and {"PORT": "80"} passes.
    if (!value.is_string())
      args.fail("env", "invalid type: " + core::describe_json_value(value) + ", expected a string");
    env[name] = value.get<std::string>();
  }
  return env;
}

}  // namespace

core::Commands process_commands() {
  return {
    core::sync_command("process_spawn", [](const core::Args& args) -> core::CommandResult {
      ProcessSpawnRequest request;
      request.plugin_id = args.required<std::string>("pluginId");
      request.command = args.path("command");
      request.args = args.required<std::vector<std::string>>("args");
      request.cwd = args.optional_path("cwd");
      request.env = read_env(args);
      auto id = spawn_local_process(request);
      if (!id) return std::move(id).error();
      return core::Json(std::move(*id));
    }),

    core::sync_command("process_write", [](const core::Args& args) -> core::CommandResult {
      auto written = write_local_process(args.required<std::string>("procId"), args.required<std::string>("data"));
      if (!written) return std::move(written).error();
      return core::Json(nullptr);
    }),

    core::sync_command("process_kill", [](const core::Args& args) -> core::CommandResult {
      kill_local_process(args.required<std::string>("procId"));
      return core::Json(nullptr);
    }),

    core::sync_command("process_kill_by_plugin", [](const core::Args& args) -> core::CommandResult {
      kill_local_processes_of_plugin(args.required<std::string>("pluginId"));
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::extensions
