// The script that hands a bridge message to the page: the message's text
// comes out as a string literal that reads back as exactly that text.

#include "core/json.hpp"
#include "platform/page_script.hpp"

#include <gtest/gtest.h>

namespace pallex::platform {
namespace {

TEST(PageScript, TheMessageReadsBackFromItsLiteral) {
  EXPECT_EQ(page_delivery_script("reply", R"({"id":1,"ok":true,"value":"a\"b"})"),
            R"(__pallexDeliver("reply", "{\"id\":1,\"ok\":true,\"value\":\"a\\\"b\"}");)");
  const std::string messages[] = {
      "",
      R"({"path":"back\\slash \"quoted\""})",
      std::string("raw\nnew\rlines\ttab\x01\x1f\x7f end"),
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
      std::string(100'000, '"'),
  };
  const std::string head = R"(__pallexDeliver("event", )";
  for (const auto& message : messages) {
    const std::string script = page_delivery_script("event", message);
    ASSERT_TRUE(script.starts_with(head) && script.ends_with(");")) << script.substr(0, 80);
    const auto literal = core::Json::parse(script.substr(head.size(), script.size() - head.size() - 2));
    EXPECT_EQ(literal, core::Json(message)) << message.substr(0, 80);
  }
}

}  // namespace
}  // namespace pallex::platform
