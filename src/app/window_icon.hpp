#pragma once
// The default window icon: image data embedded in the executable, turned
// into RGBA pixels.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pallex::app {

// 4 bytes a pixel (red, green, blue, alpha), rows top to bottom; rgba.size() == width * height * 4.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An icon as colour and mask bitmaps, both blue-green-red-alpha, top row first.
struct IconBitmaps {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::vector<std::uint8_t>> colour;  // absent: a monochrome icon
  std::vector<std::uint8_t> mask;                   // first byte 0 = opaque
  std::uint32_t scan_lines = 0;                     // rows the colour read delivered
};

// Colour pixels keep their alpha when any alpha byte is non-zero; otherwise
// each pixel is opaque exactly where its mask pixel's first byte is 0. Nothing
// for a monochrome icon or a short read.
std::optional<RgbaImage> icon_from_bitmaps(const IconBitmaps& icon);

// Decodes a PNG into icon bitmaps: an image without an alpha channel gets an
// all-opaque mask. Nothing when the data is not a PNG.
std::optional<IconBitmaps> icon_bitmaps_from_png(std::span<const std::uint8_t> png);

// The program's own icon; nothing (and no message) when it cannot be loaded.
std::optional<RgbaImage> load_default_window_icon();

// The embedded icon file (generated source).
std::span<const std::uint8_t> embedded_icon_png();

}  // namespace pallex::app
