/*
 * Reads, copies and removes plugin folders on disk. An id is checked before it becomes a path, and
 * both reading a bundle and uninstalling go through that check. Manifests are parsed afresh from
 * plugin.json on each use; listing turns a broken one into an entry with an error, while loading a
 * bundle fails on it and also demands that its id matches the folder. The copying and the flag
 * removal serve installs, which prepare the plugin in a staging folder first.
 */
#include "extensions/plugin_dir.hpp"

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/whole_file.hpp"

#include <algorithm>
#include <cerrno>

#include "extensions/limits.hpp"

namespace pallex::extensions {
namespace {

using core::fail;

// A whole file of a plugin as UTF-8 text, of at most `max_bytes`.
core::Result<std::string> read_text_file(const fs::path& path, std::uint64_t max_bytes) {
  const auto failed = [&](const std::string& why) { return fail("failed to read " + path.string() + ": " + why); };
  auto read = platform::read_whole_file(path.string(), max_bytes);
  if (!read) return failed(read.error().text());
  std::string text = std::move(read).value();
  if (!core::is_valid_utf8(text)) return failed("stream did not contain valid UTF-8");
  return text;
}

std::string error_display(const core::AppError& e) { return core::fmt_app_error(e); }

}  // namespace

bool is_valid_plugin_id(std::string_view id) {
  // The length is counted in bytes. With no dot, slash or backslash allowed, a valid id is always
  // a single folder name and cannot lead out of the plugins folder.
  if (id.empty() || id.size() > kPluginIdMaxLength) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

core::Result<fs::path> plugins_root_dir() {
  auto data = platform::resolve_app_data_dir();
  if (!data) return fail("failed to resolve app data dir: " + error_display(data.error()));
  return *data / "plugins";
}

core::Result<fs::path> resolve_plugin_dir(std::string_view id) {
  if (!is_valid_plugin_id(id)) return fail("invalid plugin id: " + std::string(id));
  auto root = plugins_root_dir();
  if (!root) return std::move(root).error();
  return *root / std::string(id);
}

core::Result<fs::path> installed_plugin_dir(std::string_view id) {
  auto dir = resolve_plugin_dir(id);
  if (!dir) return dir;
  std::error_code ec;
  // An error while looking, such as a missing parent, also counts as not installed.
  if (!fs::is_directory(*dir, ec)) return fail("plugin not installed: " + std::string(id));
  return dir;
}

core::Result<core::Json> read_plugin_manifest(const fs::path& folder) {
  auto text = read_text_file(folder / "plugin.json", kPluginManifestMaxBytes);
  if (!text) return std::move(text).error();
  std::string parse_error;
  // Malformed text gives a discarded value plus the reason, so the error can quote the parser.
  auto manifest = core::parse_json_or_discarded(*text, &parse_error);
  if (manifest.is_discarded()) return fail("invalid plugin.json: " + parse_error);
  return manifest;
}

core::Result<std::string> manifest_id(const core::Json& manifest) {
  if (!manifest.is_object()) return fail("plugin.json missing \"id\"");
  auto it = manifest.find("id");
  if (it == manifest.end() || !it->is_string()) return fail("plugin.json missing \"id\"");
  return it->get<std::string>();
}

core::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail("failed to create " + destination.string() + ": " + core::errno_message(ec.value()));
  fs::directory_iterator it(source, ec);
  if (ec) return fail("failed to read " + source.string() + ": " + core::errno_message(ec.value()));
  // On an error increment(ec) makes the iterator equal to the end, so the loop simply stops; only
  // the check of ec after it tells a failure from a complete copy.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    // symlink_status does not follow links, so a link to a folder is not taken for a folder.
    const auto status = fs::symlink_status(from, ec);
    if (ec) return fail("failed to read " + from.string() + ": " + core::errno_message(ec.value()));
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(from, to); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("failed to copy " + from.string() + " -> " + to.string() + ": " + core::errno_message(ec.value()));
    }
    // Symbolic links, FIFOs, sockets and devices are not part of a plugin.
  }
  if (ec) return fail("failed to read " + source.string() + ": " + core::errno_message(ec.value()));
  return {};
}

core::Result<void> strip_official_flag(const fs::path& folder) {
  auto manifest = read_plugin_manifest(folder);
  if (!manifest) return std::move(manifest).error();
  if (!manifest->is_object() || !manifest->contains("official")) return {};
  manifest->erase("official");
  core::AtomicWriteOptions options;
  options.mode = 0644;
  if (auto written = core::write_file_atomic(folder / "plugin.json", manifest->dump(2), options); !written)
    return fail("failed to remove the official flag: " + error_display(written.error()));
  return {};
}

// list_plugins sets exactly one of manifest and error; the other shows as null.
core::Json PluginDirEntry::to_json() const {
  return core::Json{{"id", id},
                    {"manifest", manifest ? *manifest : core::Json(nullptr)},
                    {"error", error ? core::Json(*error) : core::Json(nullptr)}};
}

core::Result<std::vector<PluginDirEntry>> list_plugins() {
  auto root = plugins_root_dir();
  if (!root) return std::move(root).error();
  std::vector<PluginDirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail("failed to read " + root->string() + ": " + core::errno_message(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code, so that an entry that cannot be examined is skipped and ec keeps speaking
    // only for the iteration.
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    PluginDirEntry entry;
    // The name may hold any bytes; a lossy copy keeps the JSON valid UTF-8, and replaced bytes
    // then fail the id check.
    entry.id = core::to_utf8_lossy(it->path().filename().string());
    if (!is_valid_plugin_id(entry.id)) {
      entry.error = "invalid plugin id: " + entry.id;
    } else if (auto manifest = read_plugin_manifest(it->path())) {
      entry.manifest = std::move(*manifest);
    } else {
      entry.error = error_display(manifest.error());
    }
    out.push_back(std::move(entry));
  }
  if (ec) return fail("failed to read " + root->string() + ": " + core::errno_message(ec.value()));
  // Two folder names with broken bytes can become the same text; the stable sort keeps such
  // entries in the order they were read.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

core::Json PluginBundlePayload::to_json() const {
  return core::Json{{"source", source}, {"css", css ? core::Json(*css) : core::Json(nullptr)}};
}

core::Result<PluginBundlePayload> read_plugin_bundle(std::string_view id) {
  auto dir = resolve_plugin_dir(id);
  if (!dir) return std::move(dir).error();
  auto manifest = read_plugin_manifest(*dir);
  if (!manifest) return std::move(manifest).error();
  auto declared = manifest_id(*manifest);
  if (!declared) return std::move(declared).error();
  if (*declared != id) return fail("plugin.json id " + *declared + " does not match directory " + std::string(id));

  std::string entry = "main.js";
  // A missing main, or one that is not a text, falls back to main.js. find can be used here
  // because manifest_id has already refused anything but an object.
  if (auto main = manifest->find("main"); main != manifest->end() && main->is_string()) entry = main->get<std::string>();
  // The entry must be a plain file name in the plugin's own folder: "dist/main.js", "../main.js"
  // and ".main.js" are refused, and so is "a..b.js", since any two dots in a row count.
  if (entry.empty() || entry.find('/') != std::string::npos || entry.find('\\') != std::string::npos ||
      entry.find("..") != std::string::npos || entry.front() == '.')
    return fail("invalid bundle entry: " + entry);

  auto source = read_text_file(*dir / entry, kPluginBundleFileMaxBytes);
  if (!source) return std::move(source).error();
  PluginBundlePayload out{std::move(*source), std::nullopt};
  // The style sheet is optional: any failure to read it, be it missing, too large or not UTF-8,
  // leaves css null.
  if (auto css = read_text_file(*dir / "main.css", kPluginBundleFileMaxBytes)) out.css = std::move(*css);
  return out;
}

core::Result<void> uninstall_plugin(std::string_view id) {
  auto dir = resolve_plugin_dir(id);
  if (!dir) return std::move(dir).error();
  std::error_code ec;
  // The id check above keeps this to one folder directly under the plugins root; a link in its
  // place is removed without touching its target.
  fs::remove_all(*dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail("failed to remove " + dir->string() + ": " + core::errno_message(ec.value()));
  return {};
}

}  // namespace pallex::extensions
