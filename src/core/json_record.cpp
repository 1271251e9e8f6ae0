/*
 * Turns JSON text into a RecordJson under strict rules and hands out its values without
 * conversion. parse_record_json returns its failures as a Result, catching what its parse callback
 * throws; the read_ functions and RecordFields throw RecordError, which the caller has to catch.
 * RecordFields checks the outer shape once, in its constructor, so find and missing can rely on
 * value_ being an object or an array no longer than fields_.
 */
#include "core/json_record.hpp"

#include <limits>
#include <unordered_set>

namespace pallex::core {
namespace {

// Thrown out of the parse callback, because returning false there would only drop the value and
// let parsing go on.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a value is, in the words of the argument reader's messages.
std::string describe(const RecordJson& v) {
  // Containers return before the conversion to Json, so no tree is copied just to word a message.
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return describe_json_value(Json(v));
}

}  // namespace

Result<RecordJson, std::string> parse_record_json(std::string_view text) {
  // The keys seen so far in each object that is open, innermost last.
  std::vector<std::unordered_set<std::string>> open;
  auto check = [&open](int depth, RecordJson::parse_event_t event, RecordJson& parsed) {
    using E = RecordJson::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The outermost container starts at depth 0, so kJsonMaxDepth nested containers pass and
        // the next one throws.
        if (static_cast<std::size_t>(depth) >= kJsonMaxDepth) throw JsonTooDeep();
        if (event == E::object_start) open.emplace_back();
        break;
      case E::object_end:
        open.pop_back();
        break;
      case E::key:
        // Each object has its own set, so {"a":1,"b":{"a":2}} passes, while {"a":null,"a":1}
        // throws at the second key.
        if (!open.back().insert(parsed.get_ref<const std::string&>()).second)
          throw DuplicateKey("duplicate field `" + parsed.get<std::string>() + "`");
        break;
      default:
        break;
    }
    return true;
  };
  // The JSON reader takes a NUL byte for the end of the text; no JSON text
  // holds one, so whatever follows it would otherwise be skipped unseen.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return "extra input at byte " + std::to_string(nul) + ": a NUL byte";
  try {
    return RecordJson::parse(text.begin(), text.end(), check, true);
  } catch (const JsonTooDeep& e) {
    return std::string(e.what());
  } catch (const DuplicateKey& e) {
    return std::string(e.what());
  } catch (const RecordJson::exception& e) {
    return std::string(e.what());
  }
}

RecordJson to_record_json(const Json& value) { return RecordJson(value); }

void fail_record_type(const RecordJson& v, std::string_view expected) {
  throw RecordError("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string read_record_string(const RecordJson& v) {
  if (!v.is_string()) fail_record_type(v, "a string");
  return v.get<std::string>();
}

bool read_record_bool(const RecordJson& v) {
  if (!v.is_boolean()) fail_record_type(v, "a boolean");
  return v.get<bool>();
}

std::uint64_t read_record_u64(const RecordJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Also true for unsigned values, hence the earlier test. The parser stores non-negative integers
  // as unsigned, but a value built from a signed integer can arrive here non-negative.
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s >= 0) return static_cast<std::uint64_t>(s);
    throw RecordError("invalid value: integer `" + std::to_string(s) + "`, expected u64");
  }
  fail_record_type(v, "u64");
}

std::uint32_t read_record_u32(const RecordJson& v) {
  if (v.is_number_integer()) {
    const bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    // 4294967295 is the largest value let through; 4294967296 and -1 fail as values, 1.0 as a
    // type.
    if (!negative && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    throw RecordError("invalid value: integer `" + dump_json(Json(v)) + "`, expected u32");
  }
  fail_record_type(v, "u32");
}

std::size_t read_record_enum(const RecordJson& v, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) fail_record_type(v, "a string");
  const auto& text = v.get_ref<const std::string&>();
  std::size_t i = 0;
  for (auto name : names) {
    // The caller gets the position, so the order of `names` matters: with "a", "b" the text "b"
    // gives 1.
    if (text == name) return i;
    ++i;
  }
  throw RecordError(unknown_variant(text, names));
}

// Keeps a reference to `value` and views of the field names, so both must outlive this object.
// With three fields and a minimum of 2, arrays of 2 or 3 elements pass; 1 or 4 throw.
RecordFields::RecordFields(const RecordJson& value, std::string_view name, std::initializer_list<std::string_view> fields,
                           std::optional<std::size_t> min_array_length)
    : value_(value), name_(name), fields_(fields) {
  if (value.is_object()) return;
  if (!value.is_array()) fail_record_type(value, name_);
  const std::size_t n = value.size();
  if (n < min_array_length.value_or(fields_.size()))
    throw RecordError("invalid length " + std::to_string(n) + ", expected " + name_ + " with " +
                      std::to_string(fields_.size()) + " elements");
  if (n > fields_.size())
    throw RecordError("invalid length " + std::to_string(n) + ", expected fewer elements in array");
}

const RecordJson* RecordFields::find(std::string_view field) const {
  if (value_.is_object()) {
    auto it = value_.find(field);
    return it == value_.end() ? nullptr : &*it;
  }
  // Position stands for the name: with fields a, b, c the array [1,2] gives b as its second
  // element and c as nullptr.
  for (std::size_t i = 0; i < fields_.size() && i < value_.size(); ++i)
    if (fields_[i] == field) return &value_[i];
  return nullptr;
}

void RecordFields::missing(std::string_view field) const {
  // Reached when min_array_length let in an array too short for a required field; the wording
  // matches the constructor's.
  if (value_.is_array())
    throw RecordError("invalid length " + std::to_string(value_.size()) + ", expected " + name_ + " with " +
                      std::to_string(fields_.size()) + " elements");
  throw RecordError("missing field `" + std::string(field) + "`");
}

}  // namespace pallex::core
