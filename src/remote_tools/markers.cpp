/*
 * Finds an exit code in marked output and quotes text for a POSIX shell.
 */
#include "remote_tools/runner.hpp"
#include "core/text.hpp"

namespace pallex::remote_tools {

std::optional<std::int32_t> find_marker_exit_code(std::string_view text, std::string_view marker) {
  for (std::string_view line : core::output_lines(text)) {
    line = core::trim_ws(line);
    if (!core::starts_with(line, marker)) continue;
    // The first line with the marker decides, even if its number does not parse.
    return core::parse_i32(core::trim_ws(line.substr(marker.size())));
  }
  return std::nullopt;
}

// A quote cannot stand inside single quotes, so it closes, escapes and reopens them: it's becomes
// 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace pallex::remote_tools
