/*
 * Decodes the embedded PNG into a colour bitmap and a mask, then merges the two into RGBA pixels.
 * A failure at either stage yields an empty optional.
 */
#include "app/window_icon.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace pallex::app {

std::optional<RgbaImage> icon_from_bitmaps(const IconBitmaps& icon) {
  if (!icon.colour) return std::nullopt;
  if (icon.scan_lines != icon.height) return std::nullopt;
  // The cast comes first so that the product is computed as size_t rather than in 32 bits.
  const std::size_t bytes = std::size_t(icon.width) * icon.height * 4;
  if (icon.colour->size() < bytes) return std::nullopt;

  RgbaImage out;
  out.width = icon.width;
  out.height = icon.height;
  out.rgba.assign(icon.colour->begin(), icon.colour->begin() + static_cast<std::ptrdiff_t>(bytes));
  auto& px = out.rgba;

  bool any_alpha = false;
  for (std::size_t i = 3; i < px.size(); i += 4)
    if (px[i] != 0) {
      any_alpha = true;
      break;
    }
  // With every alpha byte 0 the mask decides: first byte 0 gives alpha 255, anything else gives 0.
  // Pixels beyond a short mask stay at 0.
  if (!any_alpha) {
    const std::size_t n = std::min(px.size(), icon.mask.size()) / 4;
    for (std::size_t i = 0; i < n; ++i) px[i * 4 + 3] = icon.mask[i * 4] == 0 ? 255 : 0;
  }
  // Swaps blue and red: 10, 20, 30, 255 becomes 30, 20, 10, 255.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  return out;
}

std::optional<IconBitmaps> icon_bitmaps_from_png(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng needs the struct zeroed and its version set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  const bool has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  IconBitmaps icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.scan_lines = image.height;
  // Clearing the alpha sends the image down the mask path in icon_from_bitmaps, where the all-zero
  // mask makes it opaque.
  if (!has_alpha)
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0;
  icon.mask.assign(pixels.size(), 0);
  icon.colour = std::move(pixels);
  return icon;
}

std::optional<RgbaImage> load_default_window_icon() {
  auto bitmaps = icon_bitmaps_from_png(embedded_icon_png());
  if (!bitmaps) return std::nullopt;
  return icon_from_bitmaps(*bitmaps);
}

}  // namespace pallex::app
