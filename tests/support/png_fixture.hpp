#pragma once
// Real PNG files for tests (libpng): link PkgConfig::PNG where this is used.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace pallex::testing {

// A real PNG of width x height whose pixel i has the RGBA value (i, 2i, 3i, 255).
inline std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    rgba[4 * i] = static_cast<std::uint8_t>(i);
    rgba[4 * i + 1] = static_cast<std::uint8_t>(2 * i);
    rgba[4 * i + 2] = static_cast<std::uint8_t>(3 * i);
    rgba[4 * i + 3] = 255;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

}  // namespace pallex::testing
