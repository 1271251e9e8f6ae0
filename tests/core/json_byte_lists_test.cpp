// Reading the page's JSON with long byte lists as binary values.

#include "core/json_byte_lists.hpp"

#include <gtest/gtest.h>

namespace pallex::core {
namespace {

// The remainder keeps each element within 0 to 255. With offset 7 the list starts 7, 8, 9 and goes
// back to 0 after 255.
Json bytes_list(std::size_t n, int offset = 0) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back((i + offset) % 256);
  return a;
}

std::vector<std::uint8_t> bytes_of(const Json& list) {
  std::vector<std::uint8_t> out;
  for (const auto& v : list) out.push_back(v.get<std::uint8_t>());
  return out;
}

// Covers a list of exactly the minimum length, a longer one inside an object and one inside an
// array, so the conversion has to work at each of these places and leave the neighbouring values
// alone.
TEST(JsonByteLists, LongByteListsBecomeBinaryAndNothingElseChanges) {
  const Json long_list = bytes_list(kJsonByteListMinLength, 7);
  const Json doc = {{"path", "/tmp/x.png"},
                    {"png", long_list},
                    {"nested", {{"inner", bytes_list(kJsonByteListMinLength + 5)}, {"k", true}}},
                    {"lists", {bytes_list(kJsonByteListMinLength), "tail"}}};
  const Json got = parse_json_with_byte_lists(doc.dump());
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(std::vector<std::string>({"path", "png", "nested", "lists"}),
            std::vector<std::string>({got.begin().key(), std::next(got.begin()).key(), std::next(got.begin(), 2).key(),
                                      std::next(got.begin(), 3).key()}))
      << "keys keep their order";
  EXPECT_EQ(got["path"], "/tmp/x.png");
  ASSERT_TRUE(got["png"].is_binary());
  EXPECT_EQ(got["png"].get_binary(), bytes_of(long_list));
  ASSERT_TRUE(got["nested"]["inner"].is_binary());
  EXPECT_EQ(got["nested"]["inner"].get_binary().size(), kJsonByteListMinLength + 5);
  EXPECT_EQ(got["nested"]["k"], true);
  ASSERT_TRUE(got["lists"][0].is_binary());
  EXPECT_EQ(got["lists"][1], "tail");
}

// Each long list here has one element that is no byte, placed early or at the very end. The reader
// must then give back the whole list as a plain array, including the bytes it had already taken
// in.
TEST(JsonByteLists, ListsThatAreNotLongByteListsReadAsUsual) {
  Json mixed_late = bytes_list(kJsonByteListMinLength + 10);
  mixed_late.push_back(256);
  Json mixed_early = bytes_list(kJsonByteListMinLength);
  // This insertion, and the write to index 5 below, count on the minimum length being greater than
  // 5.
  mixed_early.insert(mixed_early.begin() + 3, "x");
  Json with_negative = bytes_list(kJsonByteListMinLength);
  with_negative.push_back(-1);
  Json with_float = bytes_list(kJsonByteListMinLength);
  // Dumps as `1.0`, which reads back as a floating-point number and so is no byte, although its
  // value would fit.
  with_float[5] = 1.0;
  Json with_list = bytes_list(kJsonByteListMinLength);
  with_list.push_back(Json::array({1, 2}));
  const Json docs[] = {
      bytes_list(kJsonByteListMinLength - 1),
      mixed_late,
      mixed_early,
      with_negative,
      with_float,
      with_list,
      Json::array(),
      Json{{"a", Json::array({1, 2, 3})}, {"b", nullptr}, {"c", 1.5}, {"d", -3}, {"e", {{"f", "g"}}}},
      Json(42),
      Json("text"),
  };
  for (const auto& doc : docs) {
    const auto text = doc.dump();
    // A binary value never equals an array, so equality with the ordinary parse also proves that
    // no list was converted.
    EXPECT_EQ(parse_json_with_byte_lists(text), Json::parse(text)) << text.substr(0, 80);
  }
}

TEST(JsonByteLists, RefusesWhatIsNotJson) {
  for (const char* text : {"", "[1,2", "{\"a\":}", "[1,2]x", "{\"png\":[1,2,3,]}"})
    EXPECT_TRUE(parse_json_with_byte_lists(text, nullptr, 2).is_discarded()) << text;
}

}  // namespace
}  // namespace pallex::core
