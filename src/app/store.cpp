#include "app/store.hpp"

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/whole_file.hpp"
#include "ssh/hosts/host_registry.hpp"

#include <atomic>
#include <cerrno>
#include <utility>
#include <mutex>

namespace pallex::app {
namespace {

constexpr const char* kStoreFileName = "config.json";

// Who follows config.json. The parsed copy itself is the connection manager's
// (ssh/hosts/host_registry.hpp), which reads hosts and proxy settings from it.
struct StoredConfig {
  std::mutex mutex;
  std::function<void(const core::Json&)> observer;
  std::atomic<bool> application_up{false};
};

StoredConfig& stored() {
  static auto* s = new StoredConfig();
  return *s;
}

void replace_stored_config(core::Json doc) { ssh::replace_stored_config(std::move(doc)); }

void notify_stored_config_written(const core::Json& doc) {
  std::function<void(const core::Json&)> observer;
  {
    std::lock_guard lock(stored().mutex);
    observer = stored().observer;
  }
  if (observer && stored().application_up.load()) observer(doc);
}

// The configuration file; `missing` tells that it does not exist. The page
// writes what it wants, so no size limit applies.
core::Result<std::string> read_config_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  auto read = platform::read_whole_file(path.string(), platform::kWholeFileNoLimit);
  if (read) return std::move(read).value();
  const auto& e = read.error();
  if (e.kind == platform::WholeFileError::Kind::Open && e.code == ENOENT) {
    missing = true;
    return std::string();
  }
  return core::fail("failed to read " + path.string() + ": " + e.text());
}

}  // namespace

core::Result<std::filesystem::path> resolve_store_path() {
  auto dir = platform::resolve_app_data_dir();
  if (!dir) return core::fail("failed to resolve app data dir: " + core::fmt_app_error(dir.error()));
  if (auto made = core::create_private_dirs(*dir); !made) return std::move(made).error();
  return *dir / kStoreFileName;
}

core::Result<std::string> read_store() {
  auto path = resolve_store_path();
  if (!path) return std::move(path).error();
  bool missing = false;
  auto text = read_config_file(*path, missing);
  if (!text) return text;
  if (missing) return std::string("{}");
  if (!core::is_valid_utf8(*text))
    return core::fail("failed to read " + path->string() + ": stream did not contain valid UTF-8");
  return text;
}

core::Result<void> write_store(std::string_view json) {
  auto path = resolve_store_path();
  if (!path) return std::move(path).error();
  if (path->has_parent_path())
    if (auto made = core::create_private_dirs(path->parent_path()); !made) return made;
  // Read before writing: a document too deep to hold is refused whole, not
  // written and then choked on when the configuration is next read.
  std::string parse_error;
  core::Json doc = core::parse_json_or_discarded(json, &parse_error);
  if (doc.is_discarded() && parse_error == core::json_too_deep_message())
    return core::fail("store_write refused: " + parse_error);
  core::AtomicWriteOptions options;
  options.temp_path = std::filesystem::path(*path).replace_extension("json.tmp");
  options.mode = 0600;
  if (auto written = core::write_file_atomic(*path, json, options); !written) return written;

  if (doc.is_discarded()) return {};  // the page decides what it writes; StoredConfig keeps its value
  replace_stored_config(doc);
  notify_stored_config_written(doc);
  return {};
}

void load_stored_config() {
  auto text = read_store();
  if (!text) return;
  core::Json doc = core::parse_json_or_discarded(*text);
  if (!doc.is_discarded()) replace_stored_config(std::move(doc));
}

core::Json stored_config() { return ssh::stored_config(); }

void mark_application_up() { stored().application_up = true; }

void set_stored_config_observer(std::function<void(const core::Json&)> observer) {
  std::lock_guard lock(stored().mutex);
  stored().observer = std::move(observer);
}

}  // namespace pallex::app
