// The bytes each recording format writes per chunk.
#include "terminal/json_text.hpp"
#include "terminal/recording_format.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace pallex::terminal {
namespace {

// 2026-12-17 13:05:09.042 UTC
constexpr std::uint64_t kAt130509042 = 1797512709042ull;

TEST(RecordingFormat, TimestampedChunks) {
  std::string out;
  // The time is 47109042 ms into its UTC day: 13 hours, 5 minutes, 9 seconds and 42 ms, with the
  // milliseconds padded to three digits. The chunk keeps its own line end, so the sequence note
  // lands on the next line.
  append_timestamped_chunk(out, kAt130509042, 7, "ls\r\n");
  EXPECT_EQ(out, "[13:05:09.042] ls\r\n [seq=7]\n");
  out.clear();
  append_timestamped_chunk(out, 0, 1, "");
  EXPECT_EQ(out, "[00:00:00.000] ");
  // The last millisecond of a day, 86400000 - 1, must not round up to the next one.
  EXPECT_EQ(utc_time_of_day(86399999), "23:59:59.999");
}

TEST(RecordingFormat, CastHeader) {
  std::string out;
  append_cast_header(out, {}, std::nullopt, std::nullopt, 1700000000);
  EXPECT_EQ(out, R"({"env":{},"height":24,"timestamp":1700000000,"version":2,"width":80})" "\n");
  out.clear();
  // Names are sorted by their bytes, so Z (0x5A) comes before é (0xC3), which is written as it is
  // and not escaped. The quote in a name is escaped as in any string.
  append_cast_header(out, {{"TERM", "a"}, {"LANG", "b"}, {"TERM", "c"}, {"\xC3\xA9", "x"}, {"Z\"", "q"}}, 132, 43, 5);
  EXPECT_EQ(out, R"({"env":{"LANG":"b","TERM":"c","Z\"":"q","é":"x"},"height":43,"timestamp":5,"version":2,"width":132})"
                 "\n");
}

// Milliseconds become seconds with no trailing zeros but at least one decimal: 1500 gives 1.5,
// 2000 gives 2.0 and 1 gives 0.001. Control characters below 0x20 are escaped, by short form where
// JSON has one, while 0x7f and the euro sign stay raw.
TEST(RecordingFormat, CastEventTimesAndEscapes) {
  struct Case {
    std::uint64_t ms;
    std::string text;
    std::string want;
  } cases[] = {
      {1500, "a", "[1.5,\"o\",\"a\"]\n"},
      {2000, "a", "[2.0,\"o\",\"a\"]\n"},
      {125, "a", "[0.125,\"o\",\"a\"]\n"},
      {0, "", "[0.0,\"o\",\"\"]\n"},
      {1, "\x1b[0m\"\\\b\t\n\f\r\x01\x1f\x7f \xE2\x82\xAC", "[0.001,\"o\",\"\\u001b[0m\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xE2\x82\xAC\"]\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_cast_event(out, c.ms, c.text);
    EXPECT_EQ(out, c.want);
    const auto parsed = nlohmann::json::parse(out);
    EXPECT_EQ(parsed[0].get<double>(), c.ms / 1000.0);
    EXPECT_EQ(parsed[2], c.text);
  }
}

// The hand-written string form agrees with the JSON library's on every character class.
TEST(RecordingFormat, JsonStringMatchesTheLibrary) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // The zero byte is pushed on its own because appending a literal would stop at it. That makes
  // 137 bytes: 127 ASCII, 9 in three multi-byte characters, and this one.
  all.push_back('\0');
  // The cuts up to 64 fall within the ASCII part and 200 is capped to the full 137, so no
  // character is split. The library's dump throws on broken UTF-8.
  for (std::size_t len : {0u, 1u, 7u, 64u, 200u}) {
    const std::string text = all.substr(0, std::min(len, all.size()));
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, nlohmann::json(text).dump());
  }
  std::string out;
  append_json_string(out, all);
  EXPECT_EQ(out, nlohmann::json(all).dump());
}

// Each name must parse back to its own value. Parsing is exact: capitals and other names for a
// format give no value.
TEST(RecordingFormat, KindAndFormatNames) {
  for (auto k : {TerminalBackendKind::Pty, TerminalBackendKind::Ssh, TerminalBackendKind::Serial})
    EXPECT_EQ(parse_backend_kind(backend_kind_text(k)), k);
  for (auto f : {RecordingFormat::Plain, RecordingFormat::Timestamped, RecordingFormat::Cast})
    EXPECT_EQ(parse_recording_format(recording_format_text(f)), f);
  EXPECT_FALSE(parse_backend_kind("PTY"));
  EXPECT_FALSE(parse_recording_format("asciicast"));
}

}  // namespace
}  // namespace pallex::terminal
