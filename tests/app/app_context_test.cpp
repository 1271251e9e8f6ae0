// The configuration, the window icon and the context built on its own thread.

#include "app/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace pallex::app {
namespace {

// An empty table is enough here, because the tests that use it check that the assets are handed on
// and not what they contain.
FrontendAssets empty_assets() { return FrontendAssets(AssetTable{}); }

TEST(AppConfig, MainWindowAndPolicyAreTheProgramsOwn) {
  const auto c = make_app_config();
  EXPECT_EQ(c.product_name, "Pallex");
  EXPECT_EQ(c.version, "0.8.1");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto* w = find_window(c, "main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Pallex");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->width, 1320);
  EXPECT_EQ(w->height, 840);
  EXPECT_EQ(w->min_width, 960);
  EXPECT_EQ(w->min_height, 600);
  EXPECT_FALSE(w->max_width || w->max_height);
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->transparent && w->shadow && w->resizable && w->visible);
  EXPECT_FALSE(w->drag_drop_enabled || w->zoom_hotkeys_enabled || w->incognito);
  // The policy is pinned by its length alone, so an edit that adds or removes a character has to
  // be matched here, while one that keeps the length passes this line unnoticed.
  EXPECT_EQ(c.security.csp.size(), 452u);
  EXPECT_EQ(c.security.dangerous_disable_asset_csp_modification, std::vector<std::string>{"style-src"});
  EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
  // The lookup by at() throws when the entry is absent, so a missing updater section fails the
  // test here instead of reading as an empty one.
  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://") && endpoint.ends_with("/updates/latest.json")) << endpoint;
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(c.plugins.size(), 1u);
}

// Makes a bitmap pair of 2 by 1 pixels with four colour bytes for each pixel. scan_lines equals
// the height, which stands for a complete read; tests change single fields afterwards to get the
// failing variants.
IconBitmaps bitmaps(std::vector<std::uint8_t> colour, std::vector<std::uint8_t> mask) {
  IconBitmaps b;
  b.width = 2;
  b.height = 1;
  b.scan_lines = 1;
  b.colour = std::move(colour);
  b.mask = std::move(mask);
  return b;
}

TEST(WindowIcon, AlphaIsKeptOrTakenFromTheMask) {
  // Two pixels, blue-green-red-alpha in, red-green-blue-alpha out.
  auto own_alpha = icon_from_bitmaps(bitmaps({1, 2, 3, 0, 4, 5, 6, 7}, {255, 0, 0, 0, 255, 0, 0, 0}));
  ASSERT_TRUE(own_alpha);
  EXPECT_EQ(own_alpha->rgba, (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 7}));  // the mask is ignored

  // With 0 in the alpha byte of both pixels, alpha comes from the first mask byte of each group of
  // four: 0 makes the first pixel opaque (255) and 255 makes the second transparent (0). The 9s in
  // between have no effect.
  auto masked = icon_from_bitmaps(bitmaps({1, 2, 3, 0, 4, 5, 6, 0}, {0, 9, 9, 9, 255, 0, 0, 0}));
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));

  // This mask covers only the first pixel. The second has no mask byte and must come out
  // transparent.
  auto short_mask = icon_from_bitmaps(bitmaps({1, 2, 3, 0, 4, 5, 6, 0}, {0, 0, 0, 0}));
  ASSERT_TRUE(short_mask);
  EXPECT_EQ(short_mask->rgba[3], 255);
  EXPECT_EQ(short_mask->rgba[7], 0);
}

TEST(WindowIcon, FailuresGiveNoIcon) {
  auto mono = bitmaps({}, {0, 0, 0, 0, 0, 0, 0, 0});
  // Without the reset the colour would be present but empty, which is a different state from an
  // icon that has only a mask.
  mono.colour.reset();
  EXPECT_FALSE(icon_from_bitmaps(mono));
  auto short_read = bitmaps({1, 2, 3, 4, 5, 6, 7, 8}, {});
  // The colour bytes are complete, but 0 lines read for a height of 1 must still count as a failed
  // read.
  short_read.scan_lines = 0;
  EXPECT_FALSE(icon_from_bitmaps(short_read));
  const std::uint8_t not_png[] = {1, 2, 3, 4};
  EXPECT_FALSE(icon_bitmaps_from_png(not_png));
}

TEST(WindowIcon, EmbeddedIconLoads) {
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_GT(icon->width, 0u);
  EXPECT_EQ(icon->rgba.size(), std::size_t(icon->width) * icon->height * 4);
}

TEST(SemVer, ParsesAndOrders) {
  const auto v = SemVer::parse("0.8.1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->pre.empty() && v->build.empty());
  EXPECT_TRUE(*v < *SemVer::parse("0.8.2"));
  EXPECT_TRUE(*v < *SemVer::parse("0.9.0"));
  EXPECT_FALSE(*SemVer::parse("0.9.0") < *v);
  // A pre-release sorts before the release it leads to, so 0.8.1-rc.1 comes before 0.8.1.
  EXPECT_TRUE(*SemVer::parse("0.8.1-rc.1") < *v);
  // Numeric parts of a pre-release compare as numbers, 2 before 10; compared as text, "10" would
  // come first.
  EXPECT_TRUE(*SemVer::parse("1.0.0-alpha.2") < *SemVer::parse("1.0.0-alpha.10"));
  for (const char* bad : {"0.8", "01.2.3", "1.2.3-", "1.2.x", ""}) EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(AppContext, BuildsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The builder runs on the new thread, so pthread_self() inside it describes that thread's stack
  // and not the test's. The size is written through a reference and read once the call has
  // returned the context.
  auto ctx = build_context_on_thread(empty_assets(), [&](FrontendAssets a) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context(std::move(a));
  });
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(ctx.package_info.name, "Pallex");
  EXPECT_EQ(ctx.package_info.short_name, "pallex");
  EXPECT_EQ(ctx.package_info.description, "Multi-terminal manager: local + SSH");
  EXPECT_TRUE(ctx.asset_source);
  EXPECT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.command_authority.allowed.size(), 118u);
}

// EXPECT_EXIT runs the call in a child process, so the exit ends only the child. The exception
// thrown by the builder has to become exit code 101 with its text on stderr, where the pattern is
// looked for.
TEST(AppContextDeathTest, FailedBuildExitsWith101) {
  EXPECT_EXIT(build_context_on_thread(empty_assets(),
                                      [](FrontendAssets) -> AppContext { throw std::runtime_error("bad version"); }),
              ::testing::ExitedWithCode(101), "generated application context failed during creation: bad version");
}

}  // namespace
}  // namespace pallex::app
