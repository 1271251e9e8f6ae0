#include "extensions/commands.hpp"
#include "extensions/plugin_dir.hpp"

namespace pallex::extensions {

core::Commands plugin_commands() {
  return {
    core::sync_command("plugin_list", [](const core::Args&) -> core::CommandResult {
      auto plugins = list_plugins();
      if (!plugins) return std::move(plugins).error();
      core::Json out = core::Json::array();
      for (const auto& p : *plugins) out.push_back(p.to_json());
      return out;
    }),

    core::sync_command("plugin_read_bundle", [](const core::Args& args) -> core::CommandResult {
      auto bundle = read_plugin_bundle(args.required<std::string>("id"));
      if (!bundle) return std::move(bundle).error();
      return bundle->to_json();
    }),

    core::sync_command("plugin_uninstall", [](const core::Args& args) -> core::CommandResult {
      auto removed = uninstall_plugin(args.required<std::string>("id"));
      if (!removed) return std::move(removed).error();
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::extensions
