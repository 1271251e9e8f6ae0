/*
 * Checks PNG data before it reaches the clipboard or a file, and turns JSON values into the bytes
 * to check. validate_png goes from cheap header tests to a full decode, and both copying and
 * saving pass through it first. They use the decode as a test only and hand on the original bytes,
 * not the pixels.
 */
#include "terminal/terminal_image.hpp"

#include "core/atomic_file.hpp"
#include "platform/clipboard.hpp"
#include "terminal/limits.hpp"

#include <png.h>
#include <sys/stat.h>


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pallex::terminal {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{137, 80, 78, 71, 13, 10, 26, 10};
// The first chunk: length 13, type IHDR.
constexpr std::array<std::uint8_t, 8> kIhdrChunkStart{0, 0, 0, 13, 'I', 'H', 'D', 'R'};

// Big-endian, as PNG stores its numbers: 0, 0, 1, 0 gives 256.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Whether the chunks run whole from after the signature up to an IEND chunk:
// a cut-off file has a chunk that runs past the end, or no IEND.
bool has_all_chunks(std::span<const std::uint8_t> png) {
  // `at` never passes the end, because a length is accepted only if its whole chunk fits; the
  // unsigned subtraction therefore cannot wrap, provided the caller passes at least the 8
  // signature bytes. A 13-byte IHDR at 8 moves `at` to 8 + 12 + 13 = 33.
  constexpr std::size_t kChunkOverhead = 12;  // length, type, checksum
  std::size_t at = kPngSignature.size();
  while (png.size() - at >= kChunkOverhead) {
    const std::uint64_t length = be32(png.data() + at);
    if (length > png.size() - at - kChunkOverhead) return false;
    if (std::memcmp(png.data() + at + 4, "IEND", 4) == 0) return true;
    at += kChunkOverhead + length;
  }
  return false;
}

}  // namespace

core::Result<DecodedImage> validate_png(std::span<const std::uint8_t> png) {
  // The size comes first because the comparisons and the be32 reads below are unchecked. They
  // reach byte 23, so kPngMinBytes must not drop below 24.
  if (png.size() < kPngMinBytes || png.size() > kPngMaxBytes ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin()) ||
      !std::equal(kIhdrChunkStart.begin(), kIhdrChunkStart.end(), png.begin() + 8))
    return core::fail("Invalid image");
  const std::uint32_t width = be32(png.data() + 16);
  const std::uint32_t height = be32(png.data() + 20);
  if (width == 0 || height == 0) return core::fail("Invalid image: width or height is 0");
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (std::uint64_t{width} * height > kPngMaxPixels) return core::fail("Image dimensions exceed the limit");
  if (!has_all_chunks(png)) return core::fail("Invalid image: incomplete (no IEND chunk)");

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return core::fail(message);
  }
  // Must be set before PNG_IMAGE_SIZE, which depends on it: with four bytes per pixel, 100 x 50
  // needs 20000 bytes.
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return core::fail(message);
  }
  return out;
}

core::Result<void> copy_terminal_image(const std::vector<std::uint8_t>& png) {
  if (auto checked = validate_png(png); !checked) return std::move(checked).error();
  return platform::clipboard_write_png(png);
}

core::Result<void> save_terminal_image(const std::filesystem::path& path, std::span<const std::uint8_t> png) {
  if (auto checked = validate_png(png); !checked) return std::move(checked).error();
  // An existing target is replaced only when it is a regular file, keeping its
  // mode; through a link, the file it names is replaced and the link stays.
  std::filesystem::path target = path;
  core::AtomicWriteOptions options;
  options.mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return core::fail("cannot save the image to " + path.string() + ": not a regular file");
    std::error_code ec;
    target = std::filesystem::canonical(path, ec);
    if (ec) return core::fail("cannot save the image to " + path.string() + ": " + ec.message());
    // Drops the file type bits and keeps the permissions, so 0100600 becomes 0600.
    options.mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return core::fail("cannot save the image to " + path.string() + ": " + core::errno_message(errno));
  } else if (struct stat link {}; ::lstat(path.c_str(), &link) == 0) {
    return core::fail("cannot save the image to " + path.string() + ": a link to nothing");
  }
  return core::write_file_atomic(target, {reinterpret_cast<const char*>(png.data()), png.size()}, options);
}

// A result of nothing means a bad value when `error` was set, or too much data when `too_long` is
// true; a long array with a bad element sets both. `error` is not cleared here, so callers should
// pass it in empty.
std::optional<std::vector<std::uint8_t>> png_bytes_from_json(const core::Json& value, std::string& error,
                                                             bool& too_long) {
  too_long = false;
  if (value.is_binary()) {
    const auto& bin = value.get_binary();
    too_long = bin.size() > kPngMaxBytes;
    if (too_long) return std::nullopt;
    return std::vector<std::uint8_t>(bin.begin(), bin.end());
  }
  if (!value.is_array()) {
    error = "invalid type: " + core::describe_json_value(value) + ", expected a sequence";
    return std::nullopt;
  }
  // One pass from the JSON array into bytes; an array too long for any image
  // is only checked, never copied.
  too_long = value.size() > kPngMaxBytes;
  std::vector<std::uint8_t> out;
  if (!too_long) out.reserve(value.size());
  for (const auto& e : value) {
    if (!e.is_number_integer()) {
      error = "invalid type: " + core::describe_json_value(e) + ", expected an unsigned integer";
      return std::nullopt;
    }
    // Must precede the unsigned read, which would turn -1 into a huge number and report that
    // instead.
    if (e.is_number_integer() && !e.is_number_unsigned() && e.get<std::int64_t>() < 0) {
      error = "invalid value: integer `" + core::dump_json(e) + "`, expected an unsigned integer in range";
      return std::nullopt;
    }
    const auto v = e.get<std::uint64_t>();
    if (v > 255) {
      error = "invalid value: integer `" + std::to_string(v) + "`, expected an unsigned integer in range";
      return std::nullopt;
    }
    if (!too_long) out.push_back(static_cast<std::uint8_t>(v));
  }
  // Reached after every element has passed, so a bad element in a long array is still named in
  // `error`.
  if (too_long) return std::nullopt;
  return out;
}

}  // namespace pallex::terminal
