// Identities as both journals read and write them.

#include "sftp/identity.hpp"

#include <gtest/gtest.h>

namespace pallex::sftp {
namespace {

// Wraps the identity in an object of its own, since the field is written as a name with its value.
// An empty optional gives {"local":null}, which is what the first case in the table expects.
std::string write(const std::optional<Identity>& id) {
  core::JsonWriter w;
  w.begin_object();
  serialize_identity_field(w, "local", id);
  w.end_object();
  return w.take();
}

// Reads `text` as an identity and writes it back; "error: <message>" when it fails.
std::string round_trip(const std::string& text) {
  // Failure arrives in two ways: the parser returns its error in the result, while
  // deserialize_identity throws a RecordError. Both get the same "error: " prefix, so the table
  // needn't tell them apart.
  auto parsed = core::parse_record_json(text);
  if (!parsed) return "error: " + parsed.error();
  try {
    return write(deserialize_identity(*parsed));
  } catch (const core::RecordError& e) {
    return std::string("error: ") + e.what();
  }
}

// The cases fix these rules: keys may come in any order, unknown keys are skipped, and names are
// case-sensitive, so "Kind" doesn't clash with "kind". Kind and size are required; an absent time
// becomes null in the object form, but the array form needs all four elements. Size takes
// 18446744073709551615, while one more is read as floating point and refused, as is 3e2 although
// it is whole.
TEST(Identity, ReadsAndWritesTheOneForm) {
  struct Case {
    const char* text;
    // Either the exact JSON written back or, after "error: ", the start of the expected message.
    const char* result;
  } cases[] = {
      {"null", R"({"local":null})"},
      {R"({"kind":"file","size":512,"modified":1700000000,"modifiedNanos":null})",
       R"({"local":{"kind":"file","size":512,"modified":1700000000,"modifiedNanos":null}})"},
      {R"({"kind":"file","size":3})", R"({"local":{"kind":"file","size":3,"modified":null,"modifiedNanos":null}})"},
      {R"({"size":0,"kind":"dir","note":{"a":[1]}})",
       R"({"local":{"kind":"dir","size":0,"modified":null,"modifiedNanos":null}})"},
      {R"({"Kind":"file","kind":"dir","size":0})",
       R"({"local":{"kind":"dir","size":0,"modified":null,"modifiedNanos":null}})"},
      {R"({"kind":"FILE","size":18446744073709551615,"modifiedNanos":1700000000250000000})",
       R"({"local":{"kind":"FILE","size":18446744073709551615,"modified":null,"modifiedNanos":1700000000250000000}})"},
      {R"(["file",3,null])", R"({"local":{"kind":"file","size":3,"modified":null,"modifiedNanos":null}})"},
      {R"(["",3,7,8])", R"({"local":{"kind":"","size":3,"modified":7,"modifiedNanos":8}})"},
      {R"({"size":3})", "error: missing field `kind`"},
      {R"({"kind":"file"})", "error: missing field `size`"},
      {R"({"kind":null,"size":3})", "error: invalid type: null, expected a string"},
      {R"({"kind":"file","size":null})", "error: invalid type: null, expected u64"},
      {R"({"kind":"file","size":3,"modified":null,"modified":5})", "error: duplicate field `modified`"},
      {R"({"kind":"file","size":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"kind":"file","size":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"file","size":3e2})", "error: invalid type: floating point `300.0`, expected u64"},
      {R"({"kind":"file","size":"3"})", "error: invalid type: string \"3\", expected u64"},
      {R"({"kind":"file","size":18446744073709551616})", "error: invalid type: floating point"},
      {R"(["file",3])", "error: invalid length 2, expected struct Identity with 4 elements"},
      {R"(["file",3,null,null,null])", "error: invalid length 5, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct Identity"},
      {"5", "error: invalid type: integer `5`, expected struct Identity"},
      {R"("file")", "error: invalid type: string \"file\", expected struct Identity"},
  };
  for (const auto& c : cases) {
    const std::string got = round_trip(c.text);
    // Errors match by prefix, so the out-of-range size case leaves the printed number unchecked.
    // Successes must match in full, which also pins key order and the explicit nulls.
    if (std::string_view(c.result).starts_with("error: "))
      EXPECT_TRUE(got.starts_with(c.result)) << c.text << " gave " << got;
    else
      EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace pallex::sftp
