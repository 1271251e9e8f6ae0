#include "core/request_line.hpp"

#include "core/json_byte_lists.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace pallex::core {
namespace {

constexpr std::size_t kEscapeLength = 6;  // \uXXXX

std::optional<unsigned> hex4_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + unsigned(digit);
  }
  return value;
}

bool is_high_surrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where the \u escapes of surrogates without their other half begin.
// (Backslashes stand only inside strings in JSON, each escaping what follows.)
std::vector<std::size_t> lone_surrogate_escapes(std::string_view text) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const auto unit = text[i + 1] == 'u' ? hex4_at(text, i + 2) : std::nullopt;
    if (!unit) {
      ++i;
      continue;
    }
    if (is_high_surrogate(*unit) && text.substr(i + kEscapeLength, 2) == "\\u")
      if (auto next = hex4_at(text, i + kEscapeLength + 2); next && is_low_surrogate(*next)) {
        i += 2 * kEscapeLength - 1;
        continue;
      }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) found.push_back(i);
    i += kEscapeLength - 1;
  }
  return found;
}

// A private-use character that the text holds neither as an escape nor as
// itself: "E" and three decimal digits, so each of its escapes has one spelling
// per case of the "E".
std::optional<std::pair<std::string, std::string>> unused_marker(std::string_view text) {
  for (unsigned n = 0; n < 1000; ++n) {
    const unsigned code = 0xE000 + (n / 100) * 0x100 + (n / 10 % 10) * 0x10 + n % 10;
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", code);
    std::string lower = escape;
    lower[2] = 'e';
    const std::string utf8{char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
    if (text.find(escape) == std::string_view::npos && text.find(lower) == std::string_view::npos &&
        text.find(utf8) == std::string_view::npos)
      return std::pair{std::string(escape), utf8};
  }
  return std::nullopt;
}

bool holds(const Json& value, const std::string& marker) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(marker) != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (key.find(marker) != std::string::npos || holds(member, marker)) return true;
    return false;
  }
  if (value.is_array())
    for (const auto& item : value)
      if (holds(item, marker)) return true;
  return false;
}

// The refusal of a text whose only fault is a lone surrogate: read again with
// each one replaced by a marker, for its id and the argument that holds it.
std::optional<RequestError> lone_surrogate_refusal(std::string_view text, const std::string& json_error) {
  const auto lone = lone_surrogate_escapes(text);
  if (lone.empty()) return std::nullopt;
  const auto marker = unused_marker(text);
  if (!marker) return std::nullopt;
  std::string marked(text);
  for (const auto at : lone) marked.replace(at, kEscapeLength, marker->first);
  Json msg = parse_json_with_byte_lists(marked, nullptr);
  if (!msg.is_object()) return std::nullopt;
  RequestError refusal{nullptr, "request is not valid JSON: " + json_error};
  if (auto id = msg.find("id"); id != msg.end() && !holds(*id, marker->second)) refusal.id = std::move(*id);
  const auto cmd = msg.find("cmd");
  const auto args = msg.find("args");
  if (cmd == msg.end() || !cmd->is_string() || holds(*cmd, marker->second) || args == msg.end() || !args->is_object())
    return refusal;
  for (const auto& [key, value] : args->items()) {
    if (key.find(marker->second) != std::string::npos || !holds(value, marker->second)) continue;
    refusal.message = "invalid args `" + key + "` for command `" + cmd->get<std::string>() +
                      "`: invalid value: a text with a lone surrogate (" + std::string(text.substr(lone.front(), kEscapeLength)) +
                      " at byte " + std::to_string(lone.front()) + "), which is no character";
    refusal.of_argument = true;
    break;
  }
  return refusal;
}

}  // namespace

std::variant<Request, RequestError> read_request_line(std::string_view text) {
  // The JSON reader stops at a NUL byte as if the text ended there; no JSON
  // text holds one, so whatever follows it is extra input.
  const auto nul = text.find('\0');
  std::string error;
  Json msg = parse_json_with_byte_lists(text.substr(0, nul), &error);
  if (msg.is_discarded()) {
    if (auto refused = lone_surrogate_refusal(text.substr(0, nul), error)) return std::move(*refused);
    return RequestError{nullptr, "request is not valid JSON: " + error};
  }
  if (!msg.is_object()) return RequestError{nullptr, "request must be a JSON object, not " + describe_json_value(msg)};

  Request request;
  if (auto it = msg.find("id"); it != msg.end()) request.id = std::move(*it);
  if (nul != std::string_view::npos)
    return RequestError{std::move(request.id), "extra input after the request at byte " + std::to_string(nul) +
                                                   ": one request per line"};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string())
    return RequestError{std::move(request.id), "invalid invocation: no command name"};
  request.cmd = cmd->get<std::string>();
  if (auto it = msg.find("args"); it != msg.end()) request.args = std::move(*it);
  return request;
}

}  // namespace pallex::core
