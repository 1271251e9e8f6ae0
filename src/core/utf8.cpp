#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include <locale.h>

namespace pallex::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How one scan of UTF-8 ended: `valid` bytes are well-formed; then either the
// input ended there (`invalid` 0, `truncated` false), an invalid sequence of
// `invalid` bytes follows, or the input ends inside a sequence (`truncated`).
struct Scan {
  std::size_t valid = 0;
  std::size_t invalid = 0;
  bool truncated = false;
};

Scan scan_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Terminal output is mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return {i, 1, false};
    }
    // The maximal subpart: the lead byte and every following byte that still fits.
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) return {i, 0, true};
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return {i, k, false};
    }
    i += len;
  }
  return {i, 0, false};
}

// Decodes `input`; an incomplete final sequence is appended to `tail` when
// given, or replaced by U+FFFD when not.
std::string decode(std::string_view input, std::string* tail) {
  Scan scan = scan_utf8(input);
  if (scan.valid == input.size()) return std::string(input);
  std::string out;
  out.reserve(input.size() + kReplacement.size());
  for (;;) {
    out.append(input.substr(0, scan.valid));
    input.remove_prefix(scan.valid);
    if (input.empty()) break;
    if (scan.truncated) {
      if (tail) {
        tail->append(input);
        break;
      }
      // Lossy end: the whole incomplete sequence is one maximal subpart.
      out.append(kReplacement);
      break;
    }
    out.append(kReplacement);
    input.remove_prefix(scan.invalid);
    scan = scan_utf8(input);
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const Scan scan = scan_utf8(s);
  return scan.valid == s.size();
}

UTF8Carry new_utf8_carry() {
  UTF8Carry carry;
  carry.bytes.reserve(4);
  return carry;
}

std::string decode_utf8_chunk(UTF8Carry& carry, std::string_view bytes) {
  if (carry.bytes.empty()) return decode(bytes, &carry.bytes);
  std::string combined = std::move(carry.bytes);
  carry.bytes = std::string();
  combined.append(bytes);
  std::string out = decode(combined, &carry.bytes);
  if (carry.bytes.empty()) {
    // Keep the allocation for the next carried tail.
    combined.clear();
    carry.bytes = std::move(combined);
  }
  return out;
}

std::string flush_utf8_carry(UTF8Carry& carry) {
  if (carry.bytes.empty()) return {};
  std::string out = decode(carry.bytes, nullptr);
  carry.bytes.clear();
  return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  UTF8Carry carry = new_utf8_carry();
  std::string out = decode_utf8_chunk(carry, bytes);
  out += flush_utf8_carry(carry);
  return out;
}

std::string to_utf8_lossy_owned(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return to_utf8_lossy(std::string_view(bytes));
}

std::string printable_text(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kCut = "\u2026";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + kCut.size());
  char escape[8];
  // False (with the mark of the cut appended) once `piece` would pass the limit.
  const auto put = [&](std::string_view piece) {
    if (out.size() + piece.size() > max_bytes) {
      out += kCut;
      return false;
    }
    out += piece;
    return true;
  };
  const auto put_escaped = [&](const char* format, unsigned value) {
    std::snprintf(escape, sizeof escape, format, value);
    return put(escape);
  };
  while (!text.empty()) {
    const Scan scan = scan_utf8(text);
    std::size_t i = 0;
    while (i < scan.valid) {
      const auto c = static_cast<unsigned char>(text[i]);
      const auto next = i + 1 < scan.valid ? static_cast<unsigned char>(text[i + 1]) : 0;
      bool fits = true;
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (c < 0x20 || c == 0x7F)
        fits = put_escaped("\\x%02x", c);
      else if (c == 0xC2 && next < 0xA0)
        fits = put_escaped("\\u%04x", next);
      else
        fits = put(text.substr(i, len));
      if (!fits) return out;
      i += len;
    }
    text.remove_prefix(scan.valid);
    // The bytes of an ill-formed or incomplete sequence, each on its own.
    const std::size_t bad = scan.truncated ? text.size() : scan.invalid;
    for (std::size_t k = 0; k < bad; ++k)
      if (!put_escaped("\\x%02x", static_cast<unsigned char>(text[k]))) return out;
    text.remove_prefix(bad);
  }
  return out;
}

std::string printable_path(std::string_view path) { return printable_text(path, SIZE_MAX); }

std::string utf8_to_lower(std::string_view text) {
  // The C.UTF-8 locale carries the Unicode case tables whatever the process's own locale is.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  const std::string valid = to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += len;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (unicode) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode));
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace pallex::core
