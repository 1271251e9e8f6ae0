#include "platform/page_script.hpp"

#include <cstdio>

namespace pallex::platform {

std::string page_delivery_script(std::string_view kind, std::string_view json) {
  std::string quoted = "\"";
  for (unsigned char c : json) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (c < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          quoted += escaped;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  quoted += '"';
  std::string script = "__pallexDeliver(\"" + std::string(kind) + "\", ";
  script += quoted;
  script += ");";
  return script;
}

}  // namespace pallex::platform
