#pragma once
// The JSON value used across the backend. Keys keep their insertion order, so a
// record written field by field comes out in declaration order.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pallex::core {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in any JSON the system reads (from the
// page, the harness or a file). Copying and destroying a value recurse once per
// level, so a deeper document is refused before it is built.
inline constexpr std::size_t kJsonMaxDepth = 256;

// The reason given for a document nested deeper than kJsonMaxDepth.
std::string json_too_deep_message();

// Thrown by the callback of json_depth_limit.
struct JsonTooDeep : std::runtime_error {
  JsonTooDeep() : std::runtime_error(json_too_deep_message()) {}
};

// The parse callback that keeps the limit, for a reader of another JSON value
// type than Json: J::parse(text, json_depth_limit<J>()) throws JsonTooDeep at
// the first container past kJsonMaxDepth.
template <class J>
auto json_depth_limit() {
  // `depth` is how many containers are open around the one that starts.
  return [](int depth, typename J::parse_event_t event, J&) {
    const bool opens = event == J::parse_event_t::object_start || event == J::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kJsonMaxDepth) throw JsonTooDeep();
    return true;
  };
}

// Parses text; returns a discarded value (is_discarded()) when it is not JSON
// or nests too deep, and then puts the reason in `error` when one is given.
Json parse_json_or_discarded(std::string_view text, std::string* error = nullptr);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const Json& value);

// A short description of a value's kind and content for reader messages:
// "integer `5`", "string \"x\"", "map", "sequence", "boolean `true`", "null".
// A long string is shown only in part (see echoed_id).
std::string describe_json_value(const Json& value);

// "unknown variant `<value>`, expected one of `a`, `b`" (with two names:
// "expected `a` or `b`"). The value is shown only in part when long, and its
// control characters escaped, so the whole message reaches the caller.
std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> expected);

}  // namespace pallex::core
