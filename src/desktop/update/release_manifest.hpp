#pragma once
// The release manifest the updater reads, and what is decided from it alone:
// whether it offers a newer version than the running one, for this platform,
// and where its executable and signature are.

#include "core/json.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::desktop {

// A version "1.2.3" (an optional leading 'v', numeric parts, an optional
// "-pre.release" suffix that sorts before the same version without one).
struct Version {
  std::vector<unsigned long long> parts;
  std::string pre_release;
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0 or >0 as a is older than, equal to or newer than b.
int compare_versions(const Version& a, const Version& b);

// One offered release, for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // formatted "YYYY-MM-DDTHH:MM:SSZ" from the manifest's own fields
  std::string url;
  std::string signature;  // the minisign signature text as the manifest gives it
};

// "2024-03-05T08:09:10.5+02:00" -> "2024-03-05T08:09:10Z" (the offset is neither applied nor shown).
core::Result<std::string> format_pub_date(std::string_view rfc3339);

// Reads a manifest for `platform_key`; failures are the texts the check reports.
core::Result<Release> parse_release_manifest(std::string_view text, std::string_view platform_key);

// The reply of update_check when an update exists.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  core::Json to_json() const;
};

}  // namespace pallex::desktop
