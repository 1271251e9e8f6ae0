/*
 * Derives the program's folders from environment variables, with the home folder as the base of
 * each fallback. Variables holding a relative path are treated as unset, and a home folder that
 * cannot be found is passed up as the error wherever a fallback needs it. The data folder is the
 * root of the log folder, so redirecting the first moves both. Nothing is cached except the
 * identifier, so a changed variable takes effect on the next call.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#ifndef PALLEX_IDENTIFIER
#define PALLEX_IDENTIFIER "com.pallex.app"
#endif

namespace pallex::platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

core::Result<std::filesystem::path> xdg_base(const char* var, const char* fallback_under_home) {
  // The variable is tried first, so a missing home folder is no error when the variable is set.
  if (auto p = absolute_env(var)) return *p;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback_under_home;
}

// The value of `key` in a user-dirs.dirs file: KEY="$HOME/rel" or KEY="/abs".
// A value that names the home folder itself means "not set" for that folder.
std::optional<std::filesystem::path> user_dirs_entry(const std::filesystem::path& file, std::string_view key,
                                                     const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<std::filesystem::path> found;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(start);
    // The key must be followed directly by =" so that a longer key with the same beginning does
    // not match.
    if (!rest.starts_with(key) || rest.substr(key.size(), 2) != "=\"") continue;
    rest.remove_prefix(key.size() + 2);
    const auto end = rest.find('"');
    if (end == std::string_view::npos) continue;
    std::string value(rest.substr(0, end));
    std::filesystem::path p;
    // With home /home/u, "$HOME/Docs" loses its first six characters and becomes /home/u/Docs.
    // Other relative values are skipped and leave an earlier result in place.
    if (value.starts_with("$HOME/")) {
      p = home / value.substr(6);
    } else if (value.starts_with('/')) {
      p = value;
    } else {
      continue;
    }
    // Appending an empty part gives both sides a trailing slash, so /home/u and /home/u/ compare
    // equal. The last usable line wins, and one naming the home folder also cancels an earlier
    // match.
    if ((p / "").lexically_normal() == (home / "").lexically_normal())
      found.reset();
    else
      found = p;
  }
  return found;
}

}  // namespace

const std::string& app_identifier() {
  static const std::string id = PALLEX_IDENTIFIER;
  return id;
}

core::Result<std::filesystem::path> home_dir() {
  if (auto p = absolute_env("HOME")) return *p;
  // The returned path copies pw_dir, because a later password lookup may overwrite the storage
  // behind `pw`.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return core::fail("home folder not found");
}

core::Result<std::filesystem::path> user_download_dir() {
  if (auto p = absolute_env("XDG_DOWNLOAD_DIR")) return *p;
  auto home = home_dir();
  if (!home) return home;
  auto config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  if (auto p = user_dirs_entry(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return *p;
  return *home / "Downloads";
}

core::Result<std::filesystem::path> resolve_app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / app_identifier();
}

core::Result<std::filesystem::path> resolve_app_local_data_dir() { return resolve_app_data_dir(); }

core::Result<std::filesystem::path> resolve_app_log_dir() {
  auto data = resolve_app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

}  // namespace pallex::platform
