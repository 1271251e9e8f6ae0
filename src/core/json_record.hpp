#pragma once
// Strict reading of the records the system keeps in its own files (the
// journals) and reads from its peers:
// - a key that occurs twice in one object fails the whole text;
// - no value is converted: a number given as a string, 0 or 1 for a boolean,
//   a fraction, an exponent or a negative number for an unsigned integer fail;
// - a required field must be there; null stands only for an absent optional
//   field; keys that are not fields are skipped with their values;
// - a record may also be given as an array of its fields in declaration order.
// The readers throw RecordError; whoever reads a whole document catches it
// once and reports its text.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::core {

// Objects kept in byte order of their keys with logarithmic look-up, so a map
// of 200,000 paths reads in n log n (the insertion-ordered Json is quadratic).
using RecordJson = nlohmann::json;

// Parses a whole text. Fails with the reader's message for malformed JSON,
// trailing text (a NUL byte included), nesting past kJsonMaxDepth, and "duplicate field `<key>`"
// for a key repeated in one object (also when its first value was null).
Result<RecordJson, std::string> parse_record_json(std::string_view text);

// A parsed command argument as a record value. An argument arrives already
// parsed, so a key repeated there counts once, with its later value.
RecordJson to_record_json(const Json& value);

struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "invalid type: <what v is>, expected <expected>".
[[noreturn]] void fail_record_type(const RecordJson& v, std::string_view expected);

// Scalars, without conversion.
std::string read_record_string(const RecordJson& v);
bool read_record_bool(const RecordJson& v);
std::uint64_t read_record_u64(const RecordJson& v);
std::uint32_t read_record_u32(const RecordJson& v);
// A string that must be one of `names`; its index among them. Anything else
// fails with the unknown-variant message naming them.
std::size_t read_record_enum(const RecordJson& v, std::initializer_list<std::string_view> names);

// Null gives nothing; anything else goes through `read`.
template <class F>
auto read_record_nullable(const RecordJson& v, F read) -> std::optional<decltype(read(v))> {
  if (v.is_null()) return std::nullopt;
  return read(v);
}

// An object whose keys are texts (paths): each value through `read`, in key order.
template <class F>
auto read_record_map(const RecordJson& v, F read) {
  using T = decltype(read(v));
  std::vector<std::pair<std::string, T>> out;
  if (!v.is_object()) fail_record_type(v, "a map");
  out.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), read(it.value()));
  return out;
}

// An array: each element through `read`.
template <class F>
auto read_record_list(const RecordJson& v, F read) {
  using T = decltype(read(v));
  std::vector<T> out;
  if (!v.is_array()) fail_record_type(v, "a sequence");
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}

// The fields of one record, given as an object (any order) or as an array of
// its fields in declaration order.
class RecordFields {
 public:
  // `name` is the record as messages show it ("struct Identity"); `fields`
  // are its keys in declaration order. An array needs at least
  // `min_array_length` elements (all fields when not given) and at most one per
  // field; a shorter one fails with "invalid length <n>, expected <name> with
  // <fields> elements". Anything but an object or an array fails.
  RecordFields(const RecordJson& value, std::string_view name, std::initializer_list<std::string_view> fields,
               std::optional<std::size_t> min_array_length = std::nullopt);

  // The value of a field, or nothing when it is missing.
  const RecordJson* find(std::string_view field) const;

  // Missing fails with "missing field `<field>`"; null goes to `read` (which fails unless it takes null).
  template <class F>
  auto required(std::string_view field, F read) const {
    const RecordJson* v = find(field);
    if (!v) missing(field);
    return read(*v);
  }
  // Missing or null gives nothing.
  template <class F>
  auto optional(std::string_view field, F read) const -> std::optional<decltype(read(RecordJson()))> {
    const RecordJson* v = find(field);
    if (!v || v->is_null()) return std::nullopt;
    return read(*v);
  }
  // Missing gives `fallback`; a present value (null included) goes to `read`.
  template <class F, class T>
  T defaulted(std::string_view field, F read, T fallback) const {
    const RecordJson* v = find(field);
    if (!v) return fallback;
    return read(*v);
  }

 private:
  [[noreturn]] void missing(std::string_view field) const;

  const RecordJson& value_;
  std::string name_;
  std::vector<std::string_view> fields_;
};

}  // namespace pallex::core
