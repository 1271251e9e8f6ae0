// The font cache against a local HTTPS server (a CA and certificate made by the
// test; only these settings trust it): downloads, the cache check, refusals of
// wrong sizes, wrong bytes and plain-http redirects, and one download at a time.
#include "core/sha256.hpp"
#include "desktop/fonts/font_cache.hpp"
#include "https_fixture.hpp"
#include "support/files.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <future>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Gives the same bytes on every run, cut to eight bits: with seed 'a' (97), byte 0 is 97, byte 1
// is 104 and byte 251 is 97 + 1757 + 1 = 1855, stored as 63. The i / 251 term keeps the pattern
// from simply repeating every 256 bytes.
std::string font_bytes(char seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

class FontCacheTest : public ::testing::Test {
 protected:
  // The settings are filled here and not in member initialisers because a_ and b_ are declared
  // after settings_ and are ready only once the fixture is fully built.
  void SetUp() override {
    settings_.folder = host_.home() / "fonts";
    settings_.base_url = server_.url("/fonts/");
    settings_.https.ca_file = server_.ca_file();
    settings_.https.connect_timeout = std::chrono::seconds(5);
    settings_.https.total_timeout = std::chrono::seconds(20);
    settings_.assets = {asset("Mono.woff2", a_), asset("Sans.woff2", b_)};
  }
  // Size and hash are taken from the bytes themselves, so the manifest entry is right by
  // construction. A test makes a mismatch by serving other bytes for the same entry.
  static FontAsset asset(std::string file, const std::string& bytes) {
    return {std::move(file), bytes.size(), core::sha256_hex(bytes)};
  }
  // Serves `bytes` where the server is asked for `asset`.
  void serve(const FontAsset& asset, const std::string& bytes) {
    // The folder is named after the hash in the manifest entry, not the hash of the bytes served,
    // so wrong bytes are still found at the address the download asks for.
    fs::create_directories(server_.root() / "fonts" / asset.sha256);
    server_.put("fonts/" + asset.sha256 + "/" + asset.file, bytes);
  }
  // Waits for the download to finish. The settings come by value, so a test can change its own
  // copy for one call.
  core::Result<std::string> download(const std::string& file, FontCacheSettings s) {
    return core::block_on(font_cache_download(std::move(s), file));
  }
  core::Result<std::string> download(const std::string& file) { return download(file, settings_); }

  testing::TestHost host_;
  testing::HttpsServer server_;
  FontCacheSettings settings_;
  std::string a_ = font_bytes('a', 70000);
  std::string b_ = font_bytes('b', 5000);
};

TEST_F(FontCacheTest, DownloadsOnceAndReportsIntactCopies) {
  const auto& mono = settings_.assets[0];
  serve(mono, a_);
  EXPECT_TRUE(font_cache_status(settings_).empty());

  auto path = download("Mono.woff2");
  ASSERT_TRUE(path.ok()) << core::fmt_app_error(path.error());
  EXPECT_EQ(*path, cached_font_path(settings_.folder, mono).string());
  EXPECT_EQ(testing::read_file(*path), a_);
  auto status = font_cache_status(settings_);
  // Sans.woff2 is in the manifest but was not fetched, so it is missing from the status and not
  // reported as an error.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].to_json(), (Json{{"file", "Mono.woff2"}, {"path", *path}}));
  EXPECT_EQ(server_.requests().size(), 1u);

  // Cached: no request.
  EXPECT_EQ(*download("Mono.woff2"), *path);
  EXPECT_EQ(server_.requests().size(), 1u);

  // One byte changed, same size: not intact, fetched again.
  std::string damaged = a_;
  damaged[1000] ^= 1;
  std::ofstream(*path, std::ios::binary) << damaged;
  EXPECT_TRUE(font_cache_status(settings_).empty());
  EXPECT_EQ(*download("Mono.woff2"), *path);
  // The second request shows that the damaged copy was not trusted. The fresh bytes replace it
  // under the same path.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(testing::read_file(*path), a_);

  // Names must match exactly, case included, and the unchanged request count shows that the
  // refusal needs no server.
  EXPECT_EQ(download("mono.woff2").error().detail, "unknown font asset: mono.woff2");
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(FontCacheTest, RefusedBodiesStoreNothing) {
  const auto& sans = settings_.assets[1];
  // An empty "served" puts no file on the server. The real font has 5000 bytes: a stated length of
  // 100 is refused as a mismatch, and 5004 bytes without a stated length go over the expected
  // size. 4999 bytes without one pass both size checks, so only the hash catches them.
  struct Case {
    std::string name, base, served, error_start;
  } cases[] = {
      {"404", "/fonts/", "", "The requested URL returned error: 404"},
      {"right length, other bytes", "/fonts/", font_bytes('x', b_.size()), "font integrity check failed: Sans.woff2"},
      {"stated length differs", "/fonts/", b_.substr(0, 100), "font size mismatch: Sans.woff2"},
      {"no length and too long", "/nolength/fonts/", b_ + "tail", "font size exceeded: Sans.woff2"},
      {"no length and too short", "/nolength/fonts/", b_.substr(1), "font integrity check failed: Sans.woff2"},
      {"redirect to plain http", "/redirect-http/fonts/", b_, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(server_.root() / "fonts");
    if (!c.served.empty()) serve(sans, c.served);
    // Only the base address changes. The cache folder is shared by the cases, so a file stored by
    // one of them would be seen by the check at the end.
    auto s = settings_;
    s.base_url = server_.url(c.base);
    auto r = download("Sans.woff2", s);
    ASSERT_FALSE(r.ok());
    // The redirect case has an empty start, which matches any text: there only the failure itself
    // is required.
    EXPECT_TRUE(r.error().detail->starts_with(c.error_start)) << *r.error().detail;
    EXPECT_FALSE(fs::exists(cached_font_path(settings_.folder, sans)));
  }
  // The redirect was not followed to the plain address.
  const auto requests = server_.requests();
  EXPECT_EQ(requests.back(), "/redirect-http/fonts/" + sans.sha256 + "/Sans.woff2");
}

TEST_F(FontCacheTest, ConcurrentDownloadsFetchOnce) {
  serve(settings_.assets[0], a_);
  // launch::async forces a thread for each call. The default policy may put the work off until
  // get(), and the two downloads would then run one after the other.
  auto first = std::async(std::launch::async, [&] { return download("Mono.woff2"); });
  auto second = std::async(std::launch::async, [&] { return download("Mono.woff2"); });
  auto p1 = first.get();
  auto p2 = second.get();
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(*p1, *p2);
  // One request is enough whichever thread comes first, because the other one must end up with the
  // copy that the first one stored.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The commands use the build's manifest and server; an unknown name is refused
// before anything is fetched.
TEST(FontCacheCommands, BuiltInManifest) {
  testing::TestHost host;
  EXPECT_EQ(host.ok("font_cache_status"), Json::array());
  auto r = host.invoke("font_cache_download", {{"file", "notosansscvariable.woff2"}});
  ASSERT_EQ(r.kind, core::Reply::Kind::Error);
  EXPECT_EQ(r.value["detail"], "unknown font asset: notosansscvariable.woff2");
  // The size is asserted before indexing. These values pin the built-in table, so a change to its
  // first entry or its length has to be made here too.
  ASSERT_EQ(font_asset_table().size(), 3u);
  EXPECT_EQ(font_asset_table()[0].file, "NotoSansSCVariable.woff2");
  EXPECT_EQ(font_asset_table()[0].bytes, 7782068u);
}

}  // namespace
}  // namespace pallex::desktop
