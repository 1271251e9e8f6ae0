// Which bridge messages count as the application's page: the frame they come
// from decides, not only the address the view shows.

#include "platform/gui/bridge_caller.hpp"

#include <gtest/gtest.h>

namespace pallex::platform::gui {
namespace {

// Runs a table of view addresses and calling frames through is_own_page_caller and compares each
// answer with the expected one. A row expects true just when the frame is the top one and both its
// address and the view's lie under the origin; each rejected row breaks at least one of these
// conditions.
TEST(BridgeCaller, OnlyTheTopFrameShowingTheOwnPageIsTheApplicationsPage) {
  constexpr std::string_view origin = "pallex://app/";
  struct Case {
    const char* what;
    std::string_view view_uri;
    BridgeFrame frame;
    bool own;
  } cases[] = {
      {"the page itself", "pallex://app/index.html", {true, "pallex://app/index.html"}, true},
      {"the page at another path", "pallex://app/", {true, "pallex://app/settings#x"}, true},
      {"a same-origin subframe", "pallex://app/index.html", {false, "pallex://app/frame.html"}, false},
      {"a subframe of another origin", "pallex://app/index.html", {false, "http://127.0.0.1:8080/"}, false},
      {"a data: subframe", "pallex://app/index.html", {false, "data:text/html,<script>1</script>"}, false},
      {"an about:blank subframe", "pallex://app/index.html", {false, "about:blank"}, false},
      {"a page the view was made to load", "http://127.0.0.1:8080/", {true, "http://127.0.0.1:8080/"}, false},
      {"a top frame claiming the page while the view shows another", "http://127.0.0.1:8080/",
       {true, "pallex://app/index.html"}, false},
      {"the view on the page, the frame elsewhere", "pallex://app/index.html", {true, "data:text/html,x"}, false},
      {"a look-alike host", "pallex://app.evil/", {true, "pallex://app.evil/"}, false},
      {"another scheme", "pallexx://app/", {true, "pallexx://app/"}, false},
      {"no address at all", "", {true, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page_caller(origin, c.view_uri, c.frame), c.own) << c.what;
  // Every string begins with the empty string, so a bare prefix comparison would accept any page
  // here; an empty origin has to match none.
  EXPECT_FALSE(is_own_page_caller("", "pallex://app/", {true, "pallex://app/"})) << "no origin configured";
}

}  // namespace
}  // namespace pallex::platform::gui
