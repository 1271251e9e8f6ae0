#include "core/json.hpp"

namespace pallex::core {

std::string json_too_deep_message() {
  return "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
}

Json parse_json_or_discarded(std::string_view text, std::string* error) {
  try {
    return Json::parse(text.begin(), text.end(), json_depth_limit<Json>(), true);
  } catch (const JsonTooDeep&) {
    if (error) *error = json_too_deep_message();
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
  }
  return Json(Json::value_t::discarded);
}

std::string dump_json(const Json& value) {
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
      return "string " + dump_json(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace pallex::core
