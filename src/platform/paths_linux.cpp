#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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
  if (auto p = absolute_env(var)) return *p;
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback_under_home;
}

}  // namespace

const std::string& app_identifier() {
  static const std::string id = PALLEX_IDENTIFIER;
  return id;
}

core::Result<std::filesystem::path> home_dir() {
  if (auto p = absolute_env("HOME")) return *p;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return core::fail("home folder not found");
}

core::Result<std::filesystem::path> resolve_app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / app_identifier();
}

core::Result<std::filesystem::path> resolve_app_log_dir() {
  auto data = resolve_app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

core::Result<std::filesystem::path> resolve_app_cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / app_identifier();
}

}  // namespace pallex::platform
