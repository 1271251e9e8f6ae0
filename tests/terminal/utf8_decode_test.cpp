// Incremental UTF-8 decoding of terminal and process output.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pallex::core {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string decode_reads(const std::vector<std::string>& reads, bool flush = true) {
  UTF8Carry carry = new_utf8_carry();
  std::string out;
  for (const auto& r : reads) out += decode_utf8_chunk(carry, r);
  if (flush) out += flush_utf8_carry(carry);
  return out;
}

// Every character of 1 to 4 bytes, split at every point, comes out whole and
// nothing is produced before its last byte arrives.
TEST(Utf8Decode, CharacterSplitAtEveryPointComesOutWhole) {
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    const std::string text = "a" + ch + "b";
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      UTF8Carry carry = new_utf8_carry();
      const std::string first = decode_utf8_chunk(carry, text.substr(0, cut));
      const std::string second = decode_utf8_chunk(carry, text.substr(cut));
      EXPECT_TRUE(is_valid_utf8(first));
      EXPECT_EQ(first + second, text) << "cut at " << cut;
      EXPECT_TRUE(flush_utf8_carry(carry).empty());
    }
  }
  // A 4-byte character fed one byte at a time.
  EXPECT_EQ(decode_reads({"\xF0", "\x9F", "\x98", "\x80"}, false), "\xF0\x9F\x98\x80");
}

TEST(Utf8Decode, InvalidBytesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::string want;
  } cases[] = {
      {"euro split over two reads", {"\xE2\x82", "\xAC"}, "\xE2\x82\xAC"},
      {"lone FF", {"\xFF"}, kFffd},
      {"E2 then a letter", {"\xE2" "A"}, kFffd + "A"},
      {"E2 carried, then a letter", {"\xE2", "A"}, kFffd + "A"},
      {"truncated 3-byte then ASCII", {"\xE2\x82" "A"}, kFffd + "A"},
      {"stream ending inside a sequence", {"ok\xE2\x82"}, "ok" + kFffd},
      {"overlong C0 80", {"\xC0\x80"}, kFffd + kFffd},
      {"surrogate ED A0 80", {"\xED\xA0\x80"}, kFffd + kFffd + kFffd},
      {"past U+10FFFF", {"\xF4\x90\x80\x80"}, kFffd + kFffd + kFffd + kFffd},
      {"F0 9F 98 then E2 82 AC", {"\xF0\x9F\x98", "\xE2\x82\xAC"}, kFffd + "\xE2\x82\xAC"},
      {"stray continuation", {"a\x80" "b"}, "a" + kFffd + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_reads(c.reads), c.want) << c.what;
}

TEST(Utf8Decode, CarryHoldsOnlyTheIncompleteTail) {
  UTF8Carry carry = new_utf8_carry();
  EXPECT_EQ(decode_utf8_chunk(carry, "x\xF0\x9F"), "x");
  EXPECT_EQ(carry.bytes, "\xF0\x9F");
  EXPECT_EQ(decode_utf8_chunk(carry, ""), "");
  EXPECT_EQ(carry.bytes, "\xF0\x9F");
  EXPECT_EQ(flush_utf8_carry(carry), kFffd);
  EXPECT_TRUE(carry.bytes.empty());
  EXPECT_EQ(flush_utf8_carry(carry), "");
}

// Whatever the bytes and however they are split, the output is valid UTF-8
// and equals a one-piece decode.
TEST(Utf8Decode, SplittingNeverChangesTheResult) {
  std::string bytes;
  unsigned state = 12345;
  for (int i = 0; i < 4000; ++i) {
    state = state * 1103515245 + 12345;
    const unsigned r = (state >> 16) & 0xFF;
    // Bias towards lead and continuation bytes so sequences are common.
    bytes.push_back(static_cast<char>(r < 96 ? 'a' + r % 26 : (r < 176 ? 0x80 + r % 64 : 0xC0 + r % 64)));
  }
  const std::string whole = decode_reads({bytes});
  EXPECT_TRUE(is_valid_utf8(whole));
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 64u}) {
    std::vector<std::string> reads;
    for (std::size_t i = 0; i < bytes.size(); i += step) reads.push_back(bytes.substr(i, step));
    EXPECT_EQ(decode_reads(reads), whole) << "step " << step;
  }
}

}  // namespace
}  // namespace pallex::core
