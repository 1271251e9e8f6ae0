#pragma once
// The cache of the extra font files the page can use. A manifest built into
// the program names each file with its exact size and SHA-256 digest; a cached
// copy lives at fonts/<sha256>/<file> in the local data folder and counts only
// when its content matches. Downloads take HTTPS only (redirects too), stop as
// soon as the body passes the manifest's size, store nothing whose size or
// digest differs, replace the file atomically, and run one at a time.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "desktop/update/https_fetch.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::desktop {

struct FontAsset {
  std::string file;
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// The built-in manifest, parsed once (a manifest that does not parse is a defect of the build).
const std::vector<FontAsset>& font_asset_table();

struct CachedFont {
  std::string file;
  std::string path;
  core::Json to_json() const;
};

// Where fonts are cached and fetched from. The program's own settings use the
// system's certificates; only tests build settings that name a CA file.
struct FontCacheSettings {
  std::filesystem::path folder;  // the "fonts" folder
  std::string base_url;          // an https address ending in "/fonts/"
  HttpsOptions https;
  std::vector<FontAsset> assets;
};

// The build's settings: the local data folder's "fonts", the build's base URL
// and manifest. Fails with the folder resolver's text.
core::Result<FontCacheSettings> builtin_font_cache_settings();

std::filesystem::path cached_font_path(const std::filesystem::path& folder, const FontAsset& asset);
// The byte count and the lower-case hex SHA-256 both match, exactly.
bool verify_font_bytes(std::string_view bytes, const FontAsset& asset);
// The file exists, has the asset's size and content; never an error.
bool is_cached_font_valid(const std::filesystem::path& path, const FontAsset& asset);

// Every manifest entry whose cached copy is intact, in manifest order. Blocking.
std::vector<CachedFont> font_cache_status(const FontCacheSettings& settings);

// The path of an intact cached copy of `file`, fetched and stored when needed.
// Failures: "unknown font asset: <file>", "font size mismatch: <file>", "font
// size exceeded: <file>", "font integrity check failed: <file>", the HTTPS
// client's text, or the text of a failed store.
core::Task<core::Result<std::string>> font_cache_download(FontCacheSettings settings, std::string file);

}  // namespace pallex::desktop
