#pragma once
// The JSON value used across the backend. Keys keep their insertion order, so a
// record written field by field comes out in declaration order.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pallex::core {

using Json = nlohmann::ordered_json;

// Parses text; returns a discarded value (is_discarded()) when it is not JSON.
Json parse_json_or_discarded(std::string_view text);

// Parses text and refuses an object with a duplicate key; `error` gets the reason.
bool parse_json_strict(std::string_view text, Json& out, std::string& error);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const Json& value);

// A short description of a value's kind and content for reader messages:
// "integer `5`", "string \"x\"", "map", "sequence", "boolean `true`", "null".
std::string describe_json_value(const Json& value);

}  // namespace pallex::core
