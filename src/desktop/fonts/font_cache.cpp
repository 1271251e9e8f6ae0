/*
 * Turns the built-in JSON manifest into a table of font assets, finds which of them are intact on
 * disk, and fetches a missing one over HTTPS. A download looks the name up in the settings, waits
 * for the shared lock, then works on a blocking thread: check the cache, fetch into memory, check
 * size and digest, write atomically. Status and download share the same path and validity
 * functions, so a copy that one lists is returned by the other without a fetch.
 */
#include "desktop/fonts/font_cache.hpp"

#include "core/async/async_mutex.hpp"
#include "core/atomic_file.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "desktop/limits.hpp"
#include "platform/paths.hpp"
#include "platform/whole_file.hpp"

#include <limits>
#include <system_error>

namespace pallex::desktop {

extern const std::string_view kFontManifestJson;
extern const std::string_view kFontBaseUrl;

namespace {

namespace fs = std::filesystem;

std::vector<FontAsset> parse_manifest(std::string_view text) {
  const auto json = core::Json::parse(text);  // throws: a broken manifest is a defect of the build
  std::vector<FontAsset> out;
  for (const auto& e : json) out.push_back({e.at("file").get<std::string>(), e.at("bytes").get<std::uint64_t>(),
                                             e.at("sha256").get<std::string>()});
  return out;
}

// Downloads run one at a time, their cache checks included: a second request
// for the same file waits and then finds it cached.
core::async::AsyncMutex& download_lock() {
  static core::async::AsyncMutex lock;
  return lock;
}

core::Result<std::string> fetch_and_store(const FontCacheSettings& s, const FontAsset& asset) {
  const fs::path target = cached_font_path(s.folder, asset);
  if (is_cached_font_valid(target, asset)) return core::to_utf8_lossy(target.string());

  std::string body;
  body.reserve(static_cast<std::size_t>(asset.bytes));
  std::string refused;  // why the body was refused while it came in
  const std::string url = s.base_url + asset.sha256 + "/" + asset.file;
  // The client's own limit is left wide open because the callback holds the body to the asset's
  // exact size.
  auto fetched = https_download(url, s.https, std::numeric_limits<std::uint64_t>::max(),
                                [&](std::string_view piece, std::optional<std::uint64_t> announced) {
                                  // A wrong announced length ends the transfer before its first
                                  // piece is kept; with no announced length, only the checks below
                                  // apply.
                                  if (announced && *announced != asset.bytes) {
                                    refused = "font size mismatch: " + asset.file;
                                    return false;
                                  }
                                  // With 900 of 1000 bytes held, a piece of 100 is taken and one
                                  // of 101 is refused. A body that ends short passes here and
                                  // fails verify_font_bytes.
                                  if (body.size() + piece.size() > asset.bytes) {
                                    refused = "font size exceeded: " + asset.file;
                                    return false;
                                  }
                                  body.append(piece);
                                  return true;
                                });
  // Looked at before `fetched`, so that the reason noted by the callback wins over the client's
  // text for a stopped transfer.
  if (!refused.empty()) return core::fail(refused);
  if (!fetched) return std::move(fetched).error();

  if (!verify_font_bytes(body, asset)) return core::fail("font integrity check failed: " + asset.file);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return core::fail(ec.message());
  core::AtomicWriteOptions options;
  options.mode = kFontFileMode;
  if (auto stored = core::write_file_atomic(target, body, options); !stored) return std::move(stored).error();
  return core::to_utf8_lossy(target.string());
}

}  // namespace

// Parsed on the first call; if parsing throws, the static stays uninitialized and the next call
// parses again.
const std::vector<FontAsset>& font_asset_table() {
  static const std::vector<FontAsset> table = parse_manifest(kFontManifestJson);
  return table;
}

core::Json CachedFont::to_json() const { return core::Json{{"file", file}, {"path", path}}; }

core::Result<FontCacheSettings> builtin_font_cache_settings() {
  auto base = platform::resolve_app_local_data_dir();
  if (!base) return std::move(base).error();
  FontCacheSettings s;
  s.folder = *base / "fonts";
  s.base_url = std::string(kFontBaseUrl);
  s.https.connect_timeout = kFontConnectTimeout;
  s.https.total_timeout = kFontRequestTimeout;
  s.assets = font_asset_table();
  return s;
}

// The digest is part of the path, so new content under an old file name gets its own folder and
// never meets the old copy.
fs::path cached_font_path(const fs::path& folder, const FontAsset& asset) { return folder / asset.sha256 / asset.file; }

bool verify_font_bytes(std::string_view bytes, const FontAsset& asset) {
  // The size is compared first, so a body of the wrong length is never hashed.
  return bytes.size() == asset.bytes && core::sha256_hex(bytes) == asset.sha256;
}

// Reads and hashes the whole file on each call; a file that cannot be read counts as not cached.
bool is_cached_font_valid(const fs::path& path, const FontAsset& asset) {
  auto bytes = platform::read_whole_file(path.string(), asset.bytes);
  return bytes && verify_font_bytes(*bytes, asset);
}

std::vector<CachedFont> font_cache_status(const FontCacheSettings& s) {
  std::vector<CachedFont> out;
  for (const auto& asset : s.assets) {
    const fs::path p = cached_font_path(s.folder, asset);
    if (is_cached_font_valid(p, asset)) out.push_back({asset.file, core::to_utf8_lossy(p.string())});
  }
  return out;
}

core::Task<core::Result<std::string>> font_cache_download(FontCacheSettings settings, std::string file) {
  // Points into `settings`, which is a by-value parameter and so lives in the coroutine frame
  // until the job has ended.
  const FontAsset* asset = nullptr;
  for (const auto& a : settings.assets)
    if (a.file == file) asset = &a;
  if (!asset) co_return core::fail("unknown font asset: " + file);

  auto guard = co_await download_lock().lock();
  if (!guard) co_return core::fail("font download cancelled: " + file);
  // Capturing by reference holds because this coroutine awaits the job; `guard` also stays locked
  // until then.
  auto job = [&settings, asset] { return fetch_and_store(settings, *asset); };
  co_return co_await core::join_blocking_result(std::move(job));
}

}  // namespace pallex::desktop
