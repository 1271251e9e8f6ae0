#pragma once
// Installing a plugin: from a package the page hands over (a gzip-compressed
// tar with one top folder named by the plugin id, optionally signed with
// minisign), or by copying a plugin folder from the local disk. A package is
// examined by the local tar (its listing read with numeric owners, so that no
// owner name can shift the size column) before and after unpacking in a
// private staging folder, and tar is never given more than the size cap to
// unpack (package_unpack.hpp). Either way the new copy is made complete beside the installed one
// and then swapped in by rename, so a failure leaves the old version in place.

#include "core/json.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::extensions {

// The key that package signatures must verify against: the base64 text of a
// minisign public-key file, a setting of the build installed at start-up.
void set_plugin_signing_key(std::string base64_key_file);

struct PluginInstallResult {
  std::string id;
  bool is_signed = false;  // a signature was given (and therefore verified)
  core::Json to_json() const;
};

// Installs a package; `signature` is the base64 text of a minisign signature
// file over the exact package bytes. Without one the plugin installs unsigned.
core::Result<PluginInstallResult> install_plugin_package(std::string_view package,
                                                         const std::optional<std::string>& signature);

// Installs a copy of a local plugin folder; returns its id.
core::Result<std::string> install_plugin_from_path(const std::string& source);

// The rules for one member name of a package listing ("absolute path in archive: <name>" ...).
core::Result<void> check_archive_member_path(std::string_view name);

}  // namespace pallex::extensions
