/*
 * Looks up embedded files by key and unpacks them from brotli, and joins the script digests that
 * apply to a page.
 */
#include "app/frontend_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace pallex::app {

std::optional<std::vector<std::uint8_t>> FrontendAssets::get(std::string_view key) const {
  const auto assets = table_.assets;
  // The binary search needs the table in ascending key order; it yields the first key not below
  // the wanted one, hence the equality check.
  auto it = std::lower_bound(assets.begin(), assets.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == assets.end() || it->key != key) return std::nullopt;

  std::vector<std::uint8_t> out;
  // The compressed size is only a starting capacity; the buffer grows as chunks arrive.
  out.reserve(it->size);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  const std::uint8_t* next_in = it->data;
  std::size_t avail_in = it->size;
  // This start value lets the loop run once. All input is given at once, so a request for more
  // input means a truncated stream and ends the loop.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t chunk[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Anything but a complete stream (cut short, malformed, trailing bytes) is no file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<CspDigest> FrontendAssets::csp_digests(std::string_view key) const {
  std::vector<CspDigest> out(table_.global_digests.begin(), table_.global_digests.end());
  for (const auto& page : table_.page_digests)
    if (page.key == key) out.insert(out.end(), page.digests.begin(), page.digests.end());
  return out;
}

}  // namespace pallex::app
