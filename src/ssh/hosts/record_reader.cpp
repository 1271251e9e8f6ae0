/*
 * Checks JSON values strictly and turns them into C++ values or a ReadError. The RecordReader
 * constructor gathers a record's members into one slot per key, by name from an object or by
 * position from an array, and judges the missing ones; field() then reads single slots through a
 * reader function. The slots point into the JSON value, so it must outlive the reader.
 */
#include "ssh/hosts/record_reader.hpp"

namespace pallex::ssh {

ReadError invalid_type(const core::Json& value, std::string_view expected) {
  return ReadError{"invalid type: " + core::describe_json_value(value) + ", expected " + std::string(expected)};
}

ReadResult<std::string> read_text(const core::Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

ReadResult<bool> read_bool(const core::Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

ReadResult<std::uint64_t> read_unsigned(const core::Json& value, std::uint64_t max, std::string_view type_name) {
  const std::string expected(type_name);
  // Parsed non-negative integers are kept unsigned, built ones may be signed.
  if (!value.is_number_integer()) return invalid_type(value, expected);  // fractions and every other kind
  // Read as unsigned, -1 would become 18446744073709551615, which the maximum of a u64 lets
  // through, so the sign is tested first.
  const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
  if (negative || value.get<std::uint64_t>() > max)
    return ReadError{"invalid value: " + core::describe_json_value(value) + ", expected " + expected};
  return value.get<std::uint64_t>();
}

ReadResult<std::vector<std::string>> read_text_list(const core::Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = read_text(item);
    // The first bad item fails the whole list; no partial list is returned.
    if (!text) return std::move(text).error();
    out.push_back(std::move(*text));
  }
  return out;
}

ReadResult<std::map<std::string, std::string>> read_text_map(const core::Json& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value.items()) {
    auto text = read_text(item);
    if (!text) return std::move(text).error();
    out.emplace(key, std::move(*text));
  }
  return out;
}

RecordReader::RecordReader(const core::Json& value, std::string_view record, std::span<const std::string_view> keys,
                           std::span<const bool> required)
    : slots_(keys.size(), nullptr) {
  const std::string name = "struct " + std::string(record);
  if (value.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // A key present with null still fills its slot, so it passes the required test and the
      // member's reader decides about it.
      if (auto it = value.find(keys[i]); it != value.end()) slots_[i] = &*it;
    }
    for (std::size_t i = 0; i < keys.size() && !error_; ++i) {
      if (required[i] && !slots_[i]) error_ = ReadError{"missing field `" + std::string(keys[i]) + "`"};
    }
    return;
  }
  if (value.is_array()) {
    // There is one slot per key, so a longer array has to stop here before the copy loop writes
    // past them.
    if (value.size() > keys.size()) {
      error_ = ReadError{"invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"};
      return;
    }
    for (std::size_t i = 0; i < value.size(); ++i) slots_[i] = &value[i];
    // With 3 keys and 2 items only index 2 is tested: if optional, its slot stays null and the
    // default holds; if required, the message names length 2 and 3 elements.
    for (std::size_t i = value.size(); i < keys.size() && !error_; ++i) {
      if (required[i])
        error_ = ReadError{"invalid length " + std::to_string(value.size()) + ", expected " + name + " with " +
                           std::to_string(keys.size()) + " elements"};
    }
    return;
  }
  error_ = invalid_type(value, name);
}

}  // namespace pallex::ssh
