/*
 * Builds the delivery script in two passes over the JSON text: the first adds up the quoted
 * length, the second writes into a string reserved at that size. Both passes must agree on how
 * long each byte becomes.
 */
#include "platform/page_script.hpp"

#include <cstddef>
#include <cstdio>

namespace pallex::platform {
namespace {

constexpr std::string_view kOpen = "__pallexDeliver(\"";
constexpr std::string_view kClose = ");";

// How many bytes the quoted form of `c` takes.
std::size_t quoted_size(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\n': case '\r': return 2;
    default: return c < 0x20 ? 6 : 1;
  }
}

}  // namespace

// `kind` is copied without quoting, so it must hold no quote, backslash or line break.
std::string page_delivery_script(std::string_view kind, std::string_view json) {
  std::size_t size = kOpen.size() + kind.size() + std::string_view("\", \"\"").size() + kClose.size();
  for (unsigned char c : json) size += quoted_size(c);
  std::string script;
  script.reserve(size);
  script += kOpen;
  script += kind;
  script += "\", \"";
  for (unsigned char c : json) {
    switch (c) {
      case '"': script += "\\\""; break;
      case '\\': script += "\\\\"; break;
      case '\n': script += "\\n"; break;
      case '\r': script += "\\r"; break;
      default:
        if (c < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          script += escaped;
        } else {
          script += static_cast<char>(c);
        }
    }
  }
  script += '"';
  script += kClose;
  return script;
}

}  // namespace pallex::platform
