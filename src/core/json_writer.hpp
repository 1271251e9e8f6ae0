#pragma once
// Compact JSON written straight into a text, member by member, in the order
// the caller writes them: for documents too large to build as a value first
// (a journal with a 200,000-entry baseline). Strings come out as dump_json
// writes them: UTF-8 kept as it is, ill-formed sequences replaced by U+FFFD,
// quotes, backslashes and control characters escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::core {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view name);

  void string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A value already written as compact JSON (by another JsonWriter), placed as it is.
  void raw(std::string_view json);

  // A member: key and value.
  void member(std::string_view name, std::string_view text) { key(name), string(text); }
  void member(std::string_view name, const char* text) { key(name), string(text); }
  void member(std::string_view name, const std::string& text) { key(name), string(text); }
  void member(std::string_view name, std::uint64_t value) { key(name), number(value); }
  void member(std::string_view name, bool value) { key(name), boolean(value); }
  // An optional value: null when absent, never left out.
  void member(std::string_view name, const std::optional<std::string>& text);
  void member(std::string_view name, const std::optional<std::uint64_t>& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  // A comma before a value that is not the first of its container (a member's
  // value follows its key without one).
  void separate();

  std::string out_;
  // Per open container: whether it has an element yet.
  std::vector<bool> started_;
  bool after_key_ = false;
};

}  // namespace pallex::core
