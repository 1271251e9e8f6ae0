// The embedded page table and the answers of the page's scheme, against a
// small page folder embedded by the same generator as the program's page.

#include "app/app_config.hpp"
#include "app/asset_server.hpp"
#include "app/frontend_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pallex::app {

AssetTable fixture_asset_table();  // generated from the fixture folder

namespace {

namespace fs = std::filesystem;
const fs::path kFixture = PALLEX_FIXTURE_PAGE_DIR;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty text and no
// error, so a wrong fixture name shows up only in the comparison that follows.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the quoted form a policy uses for a script hash. The 32 hash bytes become 44 base64
// characters, which fit in the 64-byte buffer with the closing NUL that EVP_EncodeBlock adds; n
// does not count that NUL.
std::string digest_of(std::string_view text) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, hash, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string body_text(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The program's real policy settings, so the server tests below check what the page is actually
// served with.
SecurityConfig security() { return make_app_config().security; }

TEST(FrontendAssets, TableHoldsEveryFileOfTheFolderAndDecodesIt) {
  FrontendAssets assets(fixture_asset_table());
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kFixture)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys begin with "/" and use forward slashes on any platform, so the file
    // assets/index-Ab12.js is looked up as "/assets/index-Ab12.js".
    const std::string key = "/" + fs::relative(e.path(), kFixture).generic_string();
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file_text(e.path())) << key;
  }
  // The loop shows that no file is missing from the table; the equal count shows that the table
  // has nothing extra.
  EXPECT_EQ(assets.iter().size(), files);
  // Keys match exactly: other case or a missing leading "/" finds nothing.
  EXPECT_FALSE(assets.get("/Index.html"));
  EXPECT_FALSE(assets.get("index.html"));
}

TEST(FrontendAssets, DigestsCoverEveryModuleThenThePageInlineScripts) {
  FrontendAssets assets(fixture_asset_table());
  std::vector<std::string> expected;
  for (const char* module : {"assets/index-Ab12.js", "assets/lazy-Ef56.js"})
    expected.push_back(digest_of(file_text(kFixture / module)));
  // A path other than a page gets only the module digests. They are expected in this fixed order
  // and are hashed from the file's plain text, not from its stored form.
  const auto for_other = assets.csp_digests("/assets/index-Ab12.js");
  ASSERT_EQ(for_other.size(), expected.size());
  // The page adds its two inline scripts (the text/plain one included), in document order.
  expected.push_back(digest_of("document.documentElement.dataset.theme = \"dark\";"));
  expected.push_back(digest_of("self.onmessage = () => {};"));
  const auto for_page = assets.csp_digests("/index.html");
  // The sizes must agree before the loop below indexes both lists.
  ASSERT_EQ(for_page.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(for_page[i].source, expected[i]) << i;
    EXPECT_EQ(for_page[i].kind, CspDigest::Kind::Script);
  }
}

TEST(AssetServer, RequestPathsAnswerTheirFileOrThePage) {
  FrontendAssets assets(fixture_asset_table());
  const std::string page = file_text(kFixture / "index.html");
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  // An unknown path is no error here: it answers with the page and status 200, so that the page
  // can handle its own routes. Only the content type and the body tell a fallback from a file that
  // was found.
  const Case cases[] = {
      {"/", page, "text/html"},
      {"", page, "text/html"},
      {"/index.html", page, "text/html"},
      {"/assets/index-Ab12.js", file_text(kFixture / "assets/index-Ab12.js"), "text/javascript"},
      {"/settings", page, "text/html"},                       // a route of the page
      {"/Index.html", page, "text/html"},                     // case matters: no file, so the page
      {"/icon.png/", file_text(kFixture / "icon.png"), "image/png"},  // one trailing "/" dropped
      {"/assets%2Findex-Cd34.css", file_text(kFixture / "assets/index-Cd34.css"), "text/css"},
      {"/assets\\lazy-Ef56.js", file_text(kFixture / "assets/lazy-Ef56.js"), "text/javascript"},
      {"/about", file_text(kFixture / "about.html"), "text/html"},       // + ".html"
      {"/docs", file_text(kFixture / "docs/index.html"), "text/html"},   // + "/index.html"
      {"/assets/../index.html", page, "text/html"},           // ".." names no file
      {"/%FF%2e", page, "text/html"},                         // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    auto r = serve_asset(assets, security(), c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(body_text(r), c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // The policy goes out with HTML answers only; scripts, styles and images are sent without one.
    EXPECT_EQ(r.content_security_policy.has_value(), std::string(c.type) == "text/html") << c.path;
  }
}

TEST(AssetServer, KeysFollowTheEscapeAndSeparatorRules) {
  EXPECT_EQ(asset_key_for_path("/"), "/index.html");
  EXPECT_EQ(asset_key_for_path("/a\\b/c"), "/a/b/c");
  EXPECT_EQ(asset_key_for_path("/a%20b"), "/a b");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF
  // BD.
  EXPECT_EQ(asset_key_for_path("/x%FFy"), "/x\xEF\xBF\xBDy");
  // ".." is not resolved. It stays in the key as ordinary text, so it can only match a table entry
  // spelled the same way.
  EXPECT_EQ(asset_key_for_path("/../etc/passwd"), "/../etc/passwd");
  // "%zz" is no valid escape and is kept as it stands.
  EXPECT_EQ(asset_key_for_path("/bad%zz"), "/bad%zz");
}

TEST(AssetServer, PagePolicyAddsOneDigestPerScriptToScriptSrcOnly) {
  FrontendAssets assets(fixture_asset_table());
  const auto r = serve_asset(assets, security(), "/");
  ASSERT_TRUE(r.content_security_policy);
  // Takes the policy apart again: directives are split at ";", the first word is the name and the
  // others are its sources, so the checks do not depend on spacing.
  std::map<std::string, std::vector<std::string>> directives;
  std::istringstream policy(*r.content_security_policy);
  std::string directive;
  while (std::getline(policy, directive, ';')) {
    std::istringstream words(directive);
    std::string name, word;
    words >> name;
    while (words >> word) directives[name].push_back(word);
  }
  const auto digests = assets.csp_digests("/index.html");
  const auto& script = directives["script-src"];
  // Three sources come from the configuration and the digests follow them. The size is checked
  // first because the lines below index up to 3 + digests.size().
  ASSERT_EQ(script.size(), 3 + digests.size());
  EXPECT_EQ(std::vector<std::string>(script.begin(), script.begin() + 3),
            (std::vector<std::string>{"'self'", "blob:", "'wasm-unsafe-eval'"}));
  for (std::size_t i = 0; i < digests.size(); ++i) EXPECT_EQ(script[3 + i], digests[i].source);
  // The configuration protects style-src, so it must come through with no digest added.
  EXPECT_EQ(directives["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(directives["connect-src"],
            (std::vector<std::string>{"'self'", "https:", "ipc:", "http://ipc.localhost"}));
  // Reading a map with [] adds a name that is absent, so a directive looked up above but missing
  // from the policy would be counted here too.
  EXPECT_EQ(directives.size(), 8u);
}

TEST(AssetServer, StyleDigestsGoToStyleSrcOnlyWhenItIsNotProtected) {
  SecurityConfig s;
  s.csp = "script-src blob:; style-src 'unsafe-inline'";
  const std::vector<CspDigest> digests = {{CspDigest::Kind::Script, "'sha256-A'"}, {CspDigest::Kind::Style, "'sha256-B'"}};
  // A directive that takes digests also gets 'self' in front if it lacks it, with the digests of
  // its own kind at the end.
  EXPECT_EQ(page_security_policy(s, digests), "script-src 'self' blob: 'sha256-A'; style-src 'self' 'unsafe-inline' 'sha256-B'");
  s.dangerous_disable_asset_csp_modification = {"style-src"};
  // Protection keeps the directive exactly as configured: style-src gets neither the digest nor
  // the added 'self'.
  EXPECT_EQ(page_security_policy(s, digests), "script-src 'self' blob: 'sha256-A'; style-src 'unsafe-inline'");
}

TEST(AssetServer, DamagedStreamFallsBackToThePageAndAMissingPageIs500) {
  const AssetTable table = fixture_asset_table();
  // The entries are copied into a vector of the test's own so they can be damaged and removed
  // without touching the generated table.
  std::vector<AssetEntry> entries(table.assets.begin(), table.assets.end());
  const std::string page = file_text(kFixture / "index.html");
  for (auto& e : entries)
    if (e.key == "/assets/lazy-Ef56.js") e.size /= 2;  // cut short
  FrontendAssets damaged({entries, table.global_digests, table.page_digests});
  EXPECT_FALSE(damaged.get("/assets/lazy-Ef56.js"));
  EXPECT_EQ(body_text(serve_asset(damaged, security(), "/assets/lazy-Ef56.js")), page);

  // With the page itself gone there is nothing left to fall back to, so any unknown path ends in a
  // 500 that names the path asked for.
  std::erase_if(entries, [](const AssetEntry& e) { return e.key == "/index.html"; });
  FrontendAssets no_page({entries, table.global_digests, table.page_digests});
  const auto r = serve_asset(no_page, security(), "/nothing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_text(r), "asset not found: /nothing");
}

}  // namespace
}  // namespace pallex::app
