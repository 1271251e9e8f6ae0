#include "remote_tools/runner.hpp"
#include "remote_tools/text.hpp"

namespace pallex::remote_tools {

std::optional<std::int32_t> find_marker_exit_code(std::string_view text, std::string_view marker) {
  for (std::string_view line : output_lines(text)) {
    line = trim_ws(line);
    if (!starts_with(line, marker)) continue;
    return parse_i32(trim_ws(line.substr(marker.size())));
  }
  return std::nullopt;
}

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
