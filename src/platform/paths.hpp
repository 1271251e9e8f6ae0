#pragma once
// Where the program keeps its files (the XDG base directories):
//   application data  $XDG_DATA_HOME/<identifier>   (config.json, journals, known_hosts, plugins)
//   logs              <application data>/logs
//   cache             $XDG_CACHE_HOME/<identifier>
// Tests and the harness redirect them through the same environment variables.

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace pallex::platform {

// The application's reverse-domain identifier (a build setting).
const std::string& app_identifier();

// The user's home folder ($HOME, else the password database).
core::Result<std::filesystem::path> home_dir();

// The user's download folder: $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR
// line of $XDG_CONFIG_HOME/user-dirs.dirs, else <home>/Downloads. Neither
// created nor tested for existence.
core::Result<std::filesystem::path> user_download_dir();

// The per-user application data folder; not created here.
core::Result<std::filesystem::path> resolve_app_data_dir();
// The per-user folder for data that stays on this machine (scratch files,
// downloaded fonts). The XDG layout has no roaming share, so it is the
// application data folder.
core::Result<std::filesystem::path> resolve_app_local_data_dir();
// The application's log folder; not created here.
core::Result<std::filesystem::path> resolve_app_log_dir();

}  // namespace pallex::platform
