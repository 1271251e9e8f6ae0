#pragma once
// The plugins folder: one folder per installed plugin, named by its id, with
// its manifest plugin.json, its entry script and optionally main.css. Nothing
// is kept in memory; every operation reads the folders afresh.

#include "core/json.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::extensions {

namespace fs = std::filesystem;

// 1 to 64 characters, each a lower-case ASCII letter, a digit or '-'.
bool is_valid_plugin_id(std::string_view id);

// <application data>/plugins; not created here (missing means nothing installed).
core::Result<fs::path> plugins_root_dir();
// The folder of plugin `id`; "invalid plugin id: <id>" before anything else.
core::Result<fs::path> resolve_plugin_dir(std::string_view id);
// Whether `id` is a valid id whose folder is installed.
core::Result<fs::path> installed_plugin_dir(std::string_view id);

// <folder>/plugin.json (at most kPluginManifestMaxBytes) parsed as any JSON value.
core::Result<core::Json> read_plugin_manifest(const fs::path& folder);
// The manifest's "id" as a text, or "plugin.json missing \"id\"".
core::Result<std::string> manifest_id(const core::Json& manifest);

// Copies a plugin folder: directories and regular files only; symbolic links
// and special files (FIFOs, sockets, devices) are left out. Stops at the first failure.
core::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination);

// Removes the member "official" from <folder>/plugin.json (rewritten with two
// spaces of indentation, members in order); a manifest without it is left
// byte for byte. Fails when the manifest cannot be read, parsed or rewritten.
core::Result<void> strip_official_flag(const fs::path& folder);

// One plugin folder as plugin_list shows it.
struct PluginDirEntry {
  std::string id;
  std::optional<core::Json> manifest;
  std::optional<std::string> error;
  core::Json to_json() const;
};

// Every folder of the plugins root, by id in byte order.
core::Result<std::vector<PluginDirEntry>> list_plugins();

// What the page loads to run a plugin.
struct PluginBundlePayload {
  std::string source;
  std::optional<std::string> css;
  core::Json to_json() const;
};

// The entry script and the style sheet are read up to kPluginBundleFileMaxBytes each.
core::Result<PluginBundlePayload> read_plugin_bundle(std::string_view id);

// Removes an installed plugin; one that is not installed is no error.
core::Result<void> uninstall_plugin(std::string_view id);

}  // namespace pallex::extensions
