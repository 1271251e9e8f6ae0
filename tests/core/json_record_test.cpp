// The strict record reader and the streaming writer: what a journal's reader
// refuses, and text that matches what dump_json writes.

#include "core/json_record.hpp"
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pallex::core {
namespace {

// A key counts as repeated only within one object: the same name at another depth or in a sibling
// object is accepted. The null case shows that a first value of null does not hide the repeat.
TEST(RecordJsonParse, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
  struct Case {
    const char* text;
    const char* error;  // a part of the message; nullptr: parses
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", nullptr},
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"({"a":null,"a":5})", "duplicate field `a`"},
      {R"({"x":{"k":[{"m":1,"m":1}]}})", "duplicate field `m`"},
      {R"({"a":1} x)", "parse error"},
      {R"({"a":)", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_record_json(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
  // The JSON reader alone would stop at a NUL and take the text before it.
  const std::string hidden("{\"a\":1}\0{\"b\":2}", 15);
  // The first object fills bytes 0 to 6, so the NUL is byte 7. The explicit length, 7 + 1 + 7 =
  // 15, keeps the text behind it, which a plain literal would lose.
  ASSERT_FALSE(parse_record_json(hidden).ok());
  EXPECT_EQ(parse_record_json(hidden).error(), "extra input at byte 7: a NUL byte");
  // The brackets are balanced, so one level more than the limit is the only thing wrong with this
  // text.
  std::string deep(kJsonMaxDepth + 1, '[');
  deep += std::string(kJsonMaxDepth + 1, ']');
  EXPECT_FALSE(parse_record_json(deep).ok());
}

TEST(RecordJsonParse, BigMapOfPathsParsesInKeyOrder) {
  std::string text = "{";
  // Keys are written from 100000 down to 1, the reverse of numeric order, so finding `p/1` first
  // shows that the parsed object sorts them. It comes ahead of `p/10` because it is a prefix of
  // it.
  for (int i = 100000; i > 0; --i) text += (i == 100000 ? "" : ",") + ("\"p/" + std::to_string(i) + "\":" + std::to_string(i));
  text += "}";
  auto r = parse_record_json(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 100000u);
  EXPECT_EQ(r->begin().key(), "p/1");  // byte order, not text order
}

// The kind a number gets when parsed decides the outcome. 18446744073709551616 is 2^64, one more
// than a u64 holds, so it is parsed as floating point and refused as such; `3e2` is refused
// likewise, although it equals 300.
TEST(RecordScalars, ConvertNothing) {
  auto parsed = [](const char* t) { return parse_record_json(t).value(); };
  struct Case {
    const char* value;
    const char* expected_error;  // nullptr: reads as u64
  } u64_cases[] = {
      {"0", nullptr},
      {"18446744073709551615", nullptr},
      {"18446744073709551616", "invalid type: floating point"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point"},
      {"3e2", "invalid type: floating point"},
      {"\"3\"", "invalid type: string \"3\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
  };
  for (const auto& c : u64_cases) {
    const auto v = parsed(c.value);
    if (!c.expected_error) {
      EXPECT_NO_THROW(read_record_u64(v)) << c.value;
      continue;
    }
    try {
      read_record_u64(v);
      ADD_FAILURE() << c.value << " read as u64";
    } catch (const RecordError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_error), std::string::npos) << c.value << ": " << e.what();
    }
  }
  EXPECT_THROW(read_record_bool(parsed("1")), RecordError);
  EXPECT_THROW(read_record_string(parsed("5")), RecordError);
  // 4294967296 is 2^32, one past the largest u32; the next line reads the largest itself.
  EXPECT_THROW(read_record_u32(parsed("4294967296")), RecordError);
  EXPECT_EQ(read_record_u32(parsed("4294967295")), 4294967295u);
  try {
    read_record_enum(parsed("\"both\""), {"upload", "download"});
    ADD_FAILURE();
  } catch (const RecordError& e) {
    EXPECT_STREQ(e.what(), "unknown variant `both`, expected `upload` or `download`");
  }
}

TEST(RecordFields, ObjectOrArrayOfFields) {
  auto read = [](const char* text) {
    const auto v = parse_record_json(text).value();
    // An object supplies the fields by name and an array by position in this list of names. Two
    // elements are enough here and leave `c` empty, one is refused, and four are more than there
    // are names.
    const RecordFields f(v, "struct P", {"a", "b", "c"}, 2);
    return std::make_tuple(f.required("a", read_record_string), f.required("b", read_record_u64),
                           f.optional("c", read_record_u64));
  };
  // Keys may come in any order, and the unknown `other` is skipped together with what it contains.
  EXPECT_EQ(read(R"({"c":3,"b":2,"a":"x","other":{"deep":[1]}})"), std::make_tuple("x", 2u, std::optional<std::uint64_t>(3)));
  EXPECT_EQ(read(R"(["x",2])"), std::make_tuple("x", 2u, std::optional<std::uint64_t>()));
  EXPECT_EQ(read(R"({"a":"x","b":2,"c":null})"), std::make_tuple("x", 2u, std::optional<std::uint64_t>()));
  auto error = [&](const char* text) {
    try {
      read(text);
    } catch (const RecordError& e) {
      return std::string(e.what());
    }
    // Returned when nothing was thrown, so an input that is wrongly accepted shows up as a
    // mismatch with the expected message.
    return std::string("(read)");
  };
  EXPECT_EQ(error(R"({"a":"x"})"), "missing field `b`");
  EXPECT_EQ(error(R"(["x"])"), "invalid length 1, expected struct P with 3 elements");
  EXPECT_EQ(error(R"(["x",1,2,3])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error("5"), "invalid type: integer `5`, expected struct P");
}

// The writer and dump_json agree on every string, including control
// characters, quotes and ill-formed UTF-8.
TEST(JsonWriter, WritesWhatDumpJsonWrites) {
  // The fixed seed gives the same strings on each run, so the round number printed on failure is
  // enough to find the string again.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 12, '\0');
    // Every other round near plain ASCII (0x1f to 0x80), which most strings are.
    for (auto& c : s) c = static_cast<char>(round % 2 ? 0x1f + rng() % 0x62 : rng() % 256);
    // Random bytes seldom form a valid multi-byte character, so every third round adds one, along
    // with a quote, a backslash, a slash and DEL.
    if (round % 3 == 0) s += "é\"\\/\x7f";
    JsonWriter w;
    w.begin_object();
    w.member("k", s);
    // An empty optional is written as null, not left out, which is why the expected object has `n`
    // set to null.
    w.member("n", std::optional<std::uint64_t>());
    // `key` writes only the name; the array begun next becomes its value. The expected object
    // below must add its members in this same order, as the texts are compared whole.
    w.key("list");
    w.begin_array();
    w.number(1);
    w.boolean(false);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
    Json expected = Json::object();
    expected["k"] = s;
    expected["n"] = nullptr;
    expected["list"] = Json::array({1, false, Json::object()});
    ASSERT_EQ(w.text(), dump_json(expected)) << round;
  }
}

}  // namespace
}  // namespace pallex::core
