#pragma once
// The application context: the one record the window layer is built from.
// Built once at start-up on a thread of its own, then read-only.

#include "app/app_config.hpp"
#include "app/frontend_assets.hpp"
#include "app/permissions.hpp"
#include "app/window_icon.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::app {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  // Nothing when the text is not a semantic version.
  static std::optional<SemVer> parse(std::string_view text);
  // Precedence order (build identifiers do not count).
  friend bool operator<(const SemVer& a, const SemVer& b);
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<FrontendAssets> asset_source;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package_info;
  PermissionManifests permission_manifests;
  CommandAuthority command_authority;
};

// Builds the context around `assets`; throws std::runtime_error when a fatal
// check fails (the development-server address, the version, a window pattern).
AppContext build_app_context(FrontendAssets assets);

// The stack of the context thread.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `build` on a thread with an 8 MiB stack and waits for it. When the
// thread cannot start the process aborts with "unable to create thread with
// 8MiB stack"; when `build` throws it writes one line to standard error and
// exits with status 101.
AppContext build_context_on_thread(FrontendAssets assets, std::function<AppContext(FrontendAssets)> build);

}  // namespace pallex::app
