/*
 * Reads and writes JSON text and words the messages about values that do not fit. Parsing reports
 * bad input through a discarded value instead of an exception, and the message helpers shorten
 * text with echoed_id before dump_json escapes it, so a cut cannot split an escape sequence.
 */
#include "core/json.hpp"

#include "core/ids.hpp"

namespace pallex::core {

std::string json_too_deep_message() {
  return "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
}

Json parse_json_or_discarded(std::string_view text, std::string* error) {
  try {
    // The depth callback throws JsonTooDeep, which is not a Json::exception and so needs its own
    // catch below.
    return Json::parse(text.begin(), text.end(), json_depth_limit<Json>(), true);
  } catch (const JsonTooDeep&) {
    if (error) *error = json_too_deep_message();
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
  }
  return Json(Json::value_t::discarded);
}

std::string dump_json(const Json& value) {
  // Indent -1 keeps everything on one line; the replace handler puts U+FFFD for invalid UTF-8,
  // where the default would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + dump_json(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + dump_json(value) + "`";
    case Json::value_t::string:
      return "string " + dump_json(Json(echoed_id(value.get_ref<const std::string&>())));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> expected) {
  // dump_json escapes what a message must not carry raw (a NUL would end it); the quotes go.
  const std::string quoted = dump_json(Json(echoed_id(value)));
  // Strips the quotes dump_json puts around a string; both are there even for an empty value, so
  // size() - 2 cannot wrap.
  std::string out = "unknown variant `" + quoted.substr(1, quoted.size() - 2) + "`, expected ";
  if (expected.size() != 2) out += "one of ";
  std::size_t i = 0;
  for (auto name : expected) {
    if (i > 0) out += expected.size() == 2 ? " or " : ", ";
    out += "`" + std::string(name) + "`";
    ++i;
  }
  return out;
}

}  // namespace pallex::core
