// Reading JSON from outside: the nesting limit every reader keeps, and the
// request line reader shared by the page bridge and the harness.

#include "core/json_byte_lists.hpp"
#include "core/request_line.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace pallex::core {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Objects nested: {"a":{"a":...{}...}}
std::string nested_objects(std::size_t depth) {
  std::string text;
  // Starts at 1 because the innermost `{}` is itself a level: depth 3 gives {"a":{"a":{}}}, with
  // two closing braces added. The depth must be at least 1, since depth - 1 would wrap around at
  // 0.
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  return text + "{}" + std::string(depth - 1, '}');
}

// Each reader is reduced to a function that returns its refusal text, or an empty string on
// success, so that one loop can hold them all to the same limit and the same message.
TEST(JsonDepthLimit, EveryReaderTakesTheLimitAndRefusesOneLevelMore) {
  struct Reader {
    const char* name;
    std::function<std::string(const std::string&)> refusal;  // empty when read
  } readers[] = {
      {"plain", [](const std::string& t) {
         std::string error;
         return parse_json_or_discarded(t, &error).is_discarded() ? error : std::string();
       }},
      {"byte lists", [](const std::string& t) {
         std::string error;
         return parse_json_with_byte_lists(t, &error).is_discarded() ? error : std::string();
       }},
      {"another value type", [](const std::string& t) {
         try {
           // The limit is passed as nlohmann's parser callback, so it also works for a value type
           // other than Json. Too much nesting and bad syntax arrive as different exceptions,
           // hence the two handlers.
           const auto parsed = nlohmann::json::parse(t, json_depth_limit<nlohmann::json>());
           (void)parsed;
           return std::string();
         } catch (const JsonTooDeep& e) {
           return std::string(e.what());
         } catch (const nlohmann::json::exception& e) {
           return std::string(e.what());
         }
       }},
  };
  for (const auto& reader : readers) {
    for (const auto& make : {std::function<std::string(std::size_t)>([](std::size_t d) { return nested(d); }),
                             std::function<std::string(std::size_t)>(nested_objects)}) {
      EXPECT_EQ(reader.refusal(make(kJsonMaxDepth)), "") << reader.name;
      EXPECT_EQ(reader.refusal(make(kJsonMaxDepth + 1)), json_too_deep_message()) << reader.name;
      // Nesting far past the limit must end in the same message, not in an exhausted stack.
      EXPECT_EQ(reader.refusal(make(100000)), json_too_deep_message()) << reader.name;
    }
    // Broken syntax at a shallow depth must keep its own message and not be reported as too deep.
    EXPECT_NE(reader.refusal("[1,"), "") << reader.name;
    EXPECT_NE(reader.refusal("[1,"), json_too_deep_message()) << reader.name;
  }
}

TEST(RequestLine, ReadsARequestAndRefusesEverythingElseWithItsId) {
  auto request = std::get<Request>(read_request_line(R"({"id":7,"cmd":"store_read","args":{"a":[1]}})"));
  EXPECT_EQ(request.id, 7);
  EXPECT_EQ(request.cmd, "store_read");
  EXPECT_EQ(request.args, (Json{{"a", Json::array({1})}}));
  EXPECT_EQ(std::get<Request>(read_request_line(R"({"cmd":"x"})")).args, Json::object()) << "no args: an empty object";

  // The first request is 18 bytes long, so the NUL sits at byte 18, the position the message
  // gives. Adding '\0' as a char keeps it in the string.
  const std::string two = std::string(R"({"id":1,"cmd":"a"})") + '\0' + R"({"id":2,"cmd":"b"})";
  // The id comes back whenever the request itself could be read. After a NUL the first request
  // still counts and keeps its id, whereas a second object after a space makes the whole line
  // invalid JSON and the id null.
  struct Case {
    std::string text;
    Json id;
    std::string message;
  } cases[] = {
      {two, 1, "extra input after the request at byte 18: one request per line"},
      {std::string(R"({"id":3,"cmd":"a"})") + '\0', 3, "extra input after the request at byte 18: one request per line"},
      {R"({"id":4,"cmd":"a"} {"id":5,"cmd":"b"})", nullptr, "request is not valid JSON: "},
      {R"({"id":6,"cmd":"a","args":)" + nested(60000) + "}", nullptr, "request is not valid JSON: " + json_too_deep_message()},
      {R"({"id":8})", 8, "invalid invocation: no command name"},
      {R"({"id":9,"cmd":5})", 9, "invalid invocation: no command name"},
      {"[1]", nullptr, "request must be a JSON object, not sequence"},
      {"", nullptr, "request is not valid JSON: "},
  };
  for (const auto& c : cases) {
    const auto read = read_request_line(c.text);
    ASSERT_TRUE(std::holds_alternative<RequestError>(read)) << c.text.substr(0, 60);
    const auto& error = std::get<RequestError>(read);
    EXPECT_EQ(error.id, c.id) << c.text.substr(0, 60);
    // Only the start is compared, because the JSON parser adds its own wording after some of these
    // prefixes.
    EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
  }
}

TEST(RequestLine, ALoneSurrogateIsRefusedUnderItsIdInTheArgumentReadersWords) {
  const auto refusal = [](const std::string& text) {
    const auto read = read_request_line(text);
    EXPECT_TRUE(std::holds_alternative<RequestError>(read)) << text;
    // The expectation above does not stop the test, so an empty error is returned where std::get
    // would throw.
    return std::holds_alternative<RequestError>(read) ? std::get<RequestError>(read) : RequestError{};
  };
  const std::string reason = "invalid value: a text with a lone surrogate (";
  // The key named is the argument directly under `args`, even when the text lies deeper: a bad
  // path in a list is blamed on `request`. A pair in the wrong order counts as lone halves, and
  // the first of them is reported.
  struct Case {
    std::string text;
    std::string key;  // empty: not an argument's fault
    std::string escape;  // the lone half the message names
  } cases[] = {
      {R"({"id":1,"cmd":"sftp_download","args":{"localPath":"/a\ud800b"}})", "localPath", R"(\ud800)"},
      {R"({"id":2,"cmd":"file_operation","args":{"request":{"paths":["/ok","\udc80"]}}})", "request", R"(\udc80)"},
      {R"({"id":3,"cmd":"x","args":{"a":"\ud83d\ude00","b":"\uDBFF"}})", "b", R"(\uDBFF)"},
      {R"({"id":4,"cmd":"x","args":{"a":"\ude00\ud83d"}})", "a", R"(\ude00)"},
      {R"({"id":5,"cmd":"x\ud800","args":{}})", "", ""},
      {R"({"id":6,"cmd":"x","args":{"k\ud800":1}})", "", ""},
      {R"({"id":7,"cmd":"x","args":{},"more":"\ud800"})", "", ""},
  };
  for (const auto& c : cases) {
    const auto error = refusal(c.text);
    // Index 6 is the character right after `{"id":`, so the ids in this table must be single
    // digits.
    EXPECT_EQ(error.id, c.text[6] - '0') << c.text << ": answered under its id";
    // A lone half in the command name, in a key or outside `args` belongs to no argument's value,
    // so the general refusal is used, still under the id.
    if (c.key.empty()) {
      EXPECT_FALSE(error.of_argument) << c.text;
      EXPECT_TRUE(error.message.starts_with("request is not valid JSON: ")) << error.message;
      continue;
    }
    // With a one-digit id the command name starts at index 15 and runs to the next quote.
    const std::string cmd = c.text.substr(15, c.text.find('"', 15) - 15);
    EXPECT_TRUE(error.of_argument) << c.text;
    // The position is that of the escape's backslash in the request text. In the third case it
    // lies behind a valid pair, which must not be reported.
    EXPECT_EQ(error.message, "invalid args `" + c.key + "` for command `" + cmd + "`: " + reason + c.escape +
                                 " at byte " + std::to_string(c.text.find(c.escape)) + "), which is no character");
  }
  // No id, or another fault beside it: the JSON reader's refusal, with no id.
  EXPECT_EQ(refusal(R"({"cmd":"x","args":{"a":"\ud800"}})").id, nullptr);
  // The comma before the closing brace is a second fault, so the text stays invalid even with the
  // surrogate out of the way, and no id can be given.
  EXPECT_FALSE(refusal(R"({"id":8,"cmd":"x","args":{"a":"\ud800"},})").id.is_number());
  // A pair, and an escaped backslash before "ud800", are no lone surrogates.
  EXPECT_EQ(std::get<Request>(read_request_line(R"({"id":9,"cmd":"x","args":{"a":"\ud83d\ude00"}})")).args["a"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(std::get<Request>(read_request_line(R"({"id":9,"cmd":"x","args":{"a":"\\ud800"}})")).args["a"], "\\ud800");
  // The marker the second reading uses is one the text does not hold.
  const auto marked = refusal("{\"id\":10,\"cmd\":\"x\",\"args\":{\"a\":\"\\ue000\xee\x80\x81\",\"b\":\"\\ud800\"}}");
  // `a` holds U+E000 as an escape and U+E001 as raw bytes, so neither can serve as the marker, and
  // the blame must still fall on `b`. The 31 characters compared end just after the command name.
  EXPECT_EQ(marked.message.substr(0, 31), "invalid args `b` for command `x");
}

}  // namespace
}  // namespace pallex::core
