#include "desktop/web_pane.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pallex::desktop {
namespace {

using core::Json;

std::string text_of(const core::Result<void>& r) { return r ? "ok" : r.error().detail.value_or(""); }

TEST(WebPaneRules, CallerAndBoundsAreCheckedInThatOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string caller;
    Bounds bounds;
    std::string expected;
  } cases[] = {
      {"main", {0, 0, 0, 0.5}, "ok"},
      {"main", {-20, -5, 10, 10}, "ok"},
      {"web-pane-x", {0, 0, -1, 0}, "workspace access required"},
      {"main", {0, 0, -1, 10}, "invalid web pane bounds"},
      {"main", {nan, 0, 1, 1}, "invalid web pane bounds"},
      {"main", {0, 0, 1, inf}, "invalid web pane bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(check_web_pane_request(c.caller, c.bounds)), c.expected) << c.caller;
  // Every command refuses another view before anything else.
  EXPECT_EQ(text_of(web_pane_close("web-pane-a", "a")), "workspace access required");
  EXPECT_EQ(text_of(web_pane_open_external("web-pane-a", "a")), "workspace access required");
  EXPECT_EQ(text_of(web_pane_create("web-pane-a", "a", "https://x.test/", {0, 0, 1, 1})), "workspace access required");
}

TEST(WebPaneRules, OnlyHttpAndHttpsAddressesAreShown) {
  EXPECT_TRUE(is_web_url_scheme("HTTP://EXAMPLE.COM/a"));
  EXPECT_TRUE(is_web_url_scheme("https://127.0.0.1:8080/x?y#z"));
  for (const char* other : {"ftp://example.com/", "mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)",
                            "pallex://localhost/index.html", "example.com"})
    EXPECT_FALSE(is_web_url_scheme(other)) << other;
  EXPECT_EQ(*parse_web_url("HTTP://EXAMPLE.COM"), "http://example.com/");
  EXPECT_EQ(text_of(web_pane_create("main", "a", "ftp://example.com/", {0, 0, 1, 1})), "unsupported URL");
  const auto bare = web_pane_create("main", "a", "example.com", {0, 0, 1, 1});
  ASSERT_FALSE(bare.ok());
  EXPECT_NE(bare.error().detail, "unsupported URL") << "a bare host fails in the URL parser";
}

TEST(WebPaneCommands, ArgumentsAreReadBeforeAnyCheckAndNoWindowIsNoSuccess) {
  testing::TestHost host;
  auto missing = host.invoke("web_pane_sync", {{"id", "a"}, {"bounds", {{"x", 1}, {"y", 1}, {"width", 1}}}, {"visible", true}});
  EXPECT_EQ(missing.kind, core::Reply::Kind::ArgError);
  EXPECT_NE(missing.value.get<std::string>().find("missing field `height`"), std::string::npos) << missing.value;
  auto no_window = host.invoke(
      "web_pane_sync", {{"id", "a"}, {"bounds", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}, {"z", 0}}}, {"visible", true}});
  EXPECT_EQ(no_window.value["detail"], "child web views need the desktop window");
}

}  // namespace
}  // namespace pallex::desktop
