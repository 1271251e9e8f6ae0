/*
 * Maps plugin requests onto the functions that list, read, install and remove plugins. A handler
 * reads its arguments, calls one function and answers with JSON or with that function's error.
 * Installing from package bytes runs as a blocking job that the coroutine awaits, while the other
 * handlers do their work directly in the call. The package bytes are turned into a string first,
 * so the job only sees plain data.
 */
#include "extensions/commands.hpp"
#include "extensions/plugin_dir.hpp"
#include "extensions/plugin_install.hpp"

namespace pallex::extensions {
namespace {

// "data": the package bytes, as a list of byte values (or the binary value the bridge made of one).
std::string read_package_bytes(const core::Args& args) {
  const core::Json& v = args.raw("data");
  std::string bytes;
  if (v.is_binary()) {
    const auto& bin = v.get_binary();
    bytes.assign(bin.begin(), bin.end());
    return bytes;
  }
  if (!v.is_array()) args.fail("data", "invalid type: " + core::describe_json_value(v) + ", expected a sequence");
  bytes.reserve(v.size());
  for (const auto& b : v) {
    // Numbers outside 0 to 255 are refused, not cut down to a byte: 256 and -1 are reported as
    // invalid values, 1.5 or a text as an invalid type.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      if (b.is_number_integer())
        args.fail("data", "invalid value: integer `" + b.dump() + "`, expected u8");
      args.fail("data", "invalid type: " + core::describe_json_value(b) + ", expected u8");
    }
    bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return bytes;
}

}  // namespace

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

    core::async_command("plugin_install_from_bytes", [](core::Args args) -> core::Task<core::CommandResult> {
      // The job below refers to these locals, which live in the coroutine's frame and so outlast
      // the wait.
      auto package = read_package_bytes(args);
      auto signature = args.optional<std::string>("sig");
      // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
      auto job = [&] { return install_plugin_package(package, signature); };
      auto joined = co_await core::join_blocking_job(std::move(job));
      // Two layers can fail: first the job itself, then the install that ran in it, whose own
      // error is passed on unchanged.
      if (!joined.ok()) co_return core::fail("plugin.spawn_blocking_failed: " + joined.failure);
      if (!joined.value->ok()) co_return joined.value->error();
      co_return (*joined.value)->to_json();
    }),

    core::sync_command("plugin_install_from_path", [](const core::Args& args) -> core::CommandResult {
      auto id = install_plugin_from_path(args.path("src"));
      if (!id) return std::move(id).error();
      return core::Json(std::move(*id));
    }),
  };
}

}  // namespace pallex::extensions
