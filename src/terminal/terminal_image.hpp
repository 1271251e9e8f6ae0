#pragma once
// Pictures of terminals that the page renders as PNG: checked and decoded
// with bounded size before they go to the clipboard or into a file.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pallex::terminal {

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 8 bits per channel, rows top to bottom
};

// Checks the size, the signature, that the first chunk is a 13-byte IHDR and
// the dimensions it declares ("Invalid image", "Image dimensions exceed the
// limit"), and only then decodes; a decoding failure gives the decoder's text.
core::Result<DecodedImage> validate_png(std::span<const std::uint8_t> png);

// Puts a checked image on the desktop clipboard. Blocking.
core::Result<void> copy_terminal_image(const std::vector<std::uint8_t>& png);
// Checks the image, then writes the bytes exactly as given to `path` (replacing
// it whole; the folder must exist). Blocking.
core::Result<void> save_terminal_image(const std::filesystem::path& path, std::span<const std::uint8_t> png);

// The bytes of an image argument: a JSON array of byte values, read straight
// into bytes, or a binary value. Nothing when the array is longer than any
// accepted image (its elements are still checked). `error` gets the reader's
// reason for a value that is not a list of bytes.
std::optional<std::vector<std::uint8_t>> png_bytes_from_json(const core::Json& value, std::string& error,
                                                             bool& too_long);

}  // namespace pallex::terminal
