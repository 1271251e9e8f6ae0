/*
 * Makes random UUID texts and shortens ids for use in messages.
 */
#include "core/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace pallex::core {

std::string new_uuid_v4(std::string_view prefix) {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on from got
    // until all 16 are there.
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  std::string out(prefix);
  out += text;
  return out;
}

std::string echoed_id(std::string_view id) {
  if (id.size() <= kEchoedIdMaxBytes) return std::string(id);
  // If a three-byte character starts at byte 99, id[100] is a continuation byte, so cut goes back
  // to 99 and the character is dropped whole.
  std::size_t cut = kEchoedIdMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;  // id[cut] starts the dropped part
  std::string out(id.substr(0, cut));
  out += "\u2026";
  return out;
}

}  // namespace pallex::core
