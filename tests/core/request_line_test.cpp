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
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  return text + "{}" + std::string(depth - 1, '}');
}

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
      EXPECT_EQ(reader.refusal(make(100000)), json_too_deep_message()) << reader.name;
    }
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

  const std::string two = std::string(R"({"id":1,"cmd":"a"})") + '\0' + R"({"id":2,"cmd":"b"})";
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
    EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
  }
}

}  // namespace
}  // namespace pallex::core
