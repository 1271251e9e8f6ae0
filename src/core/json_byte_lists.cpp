#include "core/json_byte_lists.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pallex::core {
namespace {

// Builds the value like the library's own reader, except that an array keeps
// its leading byte values in a plain byte vector until something else turns up.
class ByteListBuilder {
 public:
  ByteListBuilder(Json& root, std::size_t min_length) : root_(root), min_length_(min_length) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (!stack_.empty() && stack_.back().bytes_only && v <= 255) {
      stack_.back().bytes.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return add(Json(v));
  }
  bool number_float(Json::number_float_t v, const std::string&) { return add(Json(v)); }
  bool string(std::string& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json(std::move(v))); }

  bool start_object(std::size_t) {
    if (too_deep()) return false;
    stack_.push_back({place(Json::object()), false, {}});
    return true;
  }
  bool key(std::string& k) {
    member_ = &(*stack_.back().value)[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    stack_.push_back({place(Json::array()), true, {}});
    return true;
  }
  bool end_array() {
    auto& top = stack_.back();
    if (top.bytes_only && top.bytes.size() >= min_length_)
      *top.value = Json::binary(std::move(top.bytes));
    else
      spill(top);
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    bool bytes_only;                  // arrays: every element so far was a byte value
    std::vector<std::uint8_t> bytes;  // ... kept here until the array ends or spills
  };

  // Turns the kept bytes back into number elements (the array is not a byte list).
  static void spill(Open& open) {
    if (!open.bytes_only) return;
    open.bytes_only = false;
    for (auto b : open.bytes) open.value->push_back(Json(b));
    std::vector<std::uint8_t>().swap(open.bytes);
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    auto& top = stack_.back();
    if (top.value->is_array()) {
      spill(top);
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool add(Json v) {
    place(std::move(v));
    return true;
  }

  // A container about to open would pass the depth limit: stop the parse there.
  bool too_deep() {
    if (stack_.size() < kJsonMaxDepth) return false;
    error_ = json_too_deep_message();
    return true;
  }

  Json& root_;
  std::size_t min_length_;
  std::string error_;
  std::vector<Open> stack_;
  Json* member_ = nullptr;
};

}  // namespace

Json parse_json_with_byte_lists(std::string_view text, std::string* error, std::size_t min_length) {
  Json out;
  ByteListBuilder builder(out, min_length);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return Json(Json::value_t::discarded);
  }
  if (ok) return out;
  if (error) *error = builder.error().empty() ? "not JSON" : builder.error();
  return Json(Json::value_t::discarded);
}

}  // namespace pallex::core
