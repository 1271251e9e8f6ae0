#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding).

#include <optional>
#include <string>
#include <string_view>

namespace pallex::core {

// With padding.
std::string base64_encode(std::string_view bytes);
// Without the trailing '=' (as SSH fingerprints print it).
std::string base64_encode_unpadded(std::string_view bytes);
// Nothing for a character outside the alphabet, a misplaced '=' or a dangling
// bit group. Padding may be left out. With `skip_line_breaks`, CR and LF are ignored.
std::optional<std::string> base64_decode(std::string_view text, bool skip_line_breaks = false);

}  // namespace pallex::core
