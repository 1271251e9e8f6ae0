#pragma once
// The application's own updater. A check reads the release manifest over
// HTTPS; an update job downloads the offered executable over HTTPS into a
// private folder (0700) beside the running executable, verifies its minisign
// signature over the exact bytes before anything runs, replaces the
// executable by rename and restarts it. Jobs report on
// "update://<opId>/progress" and once on "update://<opId>/done".

#include "core/result.hpp"
#include "desktop/update/https_fetch.hpp"
#include "desktop/update/release_manifest.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pallex::desktop {

struct UpdaterSettings {
  std::string endpoint;            // https address of the release manifest
  std::string public_key_base64;   // base64 of the minisign public-key file
  std::string current_version;
  std::string platform_key = "linux-x86_64";
  std::filesystem::path executable;  // the file the update replaces
  HttpsOptions https;                // only tests name a CA of their own
  // Starts the replaced executable in place of this process; returns only on failure.
  std::function<core::Result<void>(const std::filesystem::path& executable)> restart;
};

// Installed at start-up from the build's settings (tests install their own).
void set_updater_settings(UpdaterSettings settings);

// The offered release when it is newer than the running version; nothing when not.
core::Result<std::optional<UpdateInfo>> check_for_update();

// Starts an update job for `op_id` on the task runtime and returns at once.
void start_update_job(const std::string& op_id);

}  // namespace pallex::desktop
