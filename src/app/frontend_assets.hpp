#pragma once
// The embedded page: every file of the built page as one brotli stream in a
// read-only table sorted by key (made at build time by pallex-embed-assets),
// with the SHA-256 digests of the page's scripts for its security policy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pallex::app {

// A hash source of a content security policy: "'sha256-<base64>'".
struct CspDigest {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;
};

// One file: its key ("/" + path in the page folder, exact bytes) and its brotli stream.
struct AssetEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// The digests of one page's inline script elements, in document order.
struct PageDigests {
  std::string_view key;
  std::span<const CspDigest> digests;
};

struct AssetTable {
  std::span<const AssetEntry> assets;          // ascending by key
  std::span<const CspDigest> global_digests;   // one per script module
  std::span<const PageDigests> page_digests;
};

// The asset source of the application context; read-only, safe from any thread.
class FrontendAssets {
 public:
  explicit FrontendAssets(AssetTable table) : table_(table) {}

  // Called once with the application; nothing to prepare.
  void setup() {}
  // The file's bytes, decompressed into a new buffer; nothing for an unknown
  // key or a stream that does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Every entry with its stored (compressed) bytes, in table order.
  std::span<const AssetEntry> iter() const { return table_.assets; }
  // The module digests, then the page's own ones.
  std::vector<CspDigest> csp_digests(std::string_view key) const;

 private:
  AssetTable table_;
};

// The page built into this executable (generated source).
AssetTable embedded_asset_table();

}  // namespace pallex::app
