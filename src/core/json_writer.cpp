/*
 * Appends compact JSON to out_ as the calls come. Each value passes through separate(), which
 * settles the comma from after_key_ and started_. The begin_ calls push an entry on started_ and
 * the end_ calls pop it, so they must be paired, and inside an object each value needs a key()
 * before it.
 */
#include "core/json_writer.hpp"

#include "core/utf8.hpp"

namespace pallex::core {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the untouched bytes in one go: for a"b this appends a, the switch adds the escaped
    // quote, and the final append adds b.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// Whether the text goes between the quotes as it is: ASCII, nothing to
// escape (keys, ids, most paths). Looks at every byte without stopping early,
// which lets the compiler look at many at a time.
bool plain_ascii(std::string_view text) {
  bool special = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    special |= (c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\');
  }
  return !special;
}

bool all_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

void JsonWriter::separate() {
  // key() has already written any comma, so its value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (started_.empty()) return;
  // For [1,2] the first number finds false and sets it; the second finds true and writes the
  // comma.
  if (started_.back()) out_.push_back(',');
  started_.back() = true;
}

void JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
}

void JsonWriter::begin_object() {
  // Must run before the push, since the comma belongs to the enclosing container.
  separate();
  out_.push_back('{');
  started_.push_back(false);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  started_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  started_.push_back(false);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  started_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  // Set after string(), whose own separate() would otherwise use the flag up on the key itself.
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  if (plain_ascii(text)) {
    out_.push_back('"');
    out_.append(text);
    out_.push_back('"');
  } else if (all_ascii(text) || is_valid_utf8(text)) {
    append_escaped(out_, text);
  } else {
    append_escaped(out_, to_utf8_lossy(text));
  }
}

void JsonWriter::number(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::member(std::string_view name, const std::optional<std::string>& text) {
  key(name);
  if (text)
    string(*text);
  else
    null();
}

void JsonWriter::member(std::string_view name, const std::optional<std::uint64_t>& value) {
  key(name);
  if (value)
    number(*value);
  else
    null();
}

}  // namespace pallex::core
