#include "extensions/plugin_dir.hpp"
#include "plugin_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pallex::extensions {
namespace {

using core::Json;
using testing::TestHost;
using testing::write_text;

using testing::error_text;

TEST(PluginIdRule, LowerCaseLettersDigitsAndDashUpTo64) {
  EXPECT_TRUE(is_valid_plugin_id(std::string(64, 'a')));
  EXPECT_TRUE(is_valid_plugin_id("pallex-tunnels-2"));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("Tunnels"), std::string("a_b"),
                                std::string("a.b"), std::string("a/b"), std::string("é")})
    EXPECT_FALSE(is_valid_plugin_id(bad)) << bad;
}

class PluginDirTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return testing::plugins_root(host); }
  TestHost host;
};

TEST_F(PluginDirTest, ListShowsEveryFolderInByteOrderWithItsManifestOrError) {
  EXPECT_EQ(host.ok("plugin_list"), Json::array()) << "no plugins folder: nothing installed";
  write_text(root() / "b" / "plugin.json", R"({"id":"b","name":"B"})");
  write_text(root() / "a-1" / "plugin.json", R"({"id":"other"})");
  write_text(root() / "a" / "plugin.json", "[1]");
  write_text(root() / "a0" / "plugin.json", "{broken");
  write_text(root() / "Upper" / "plugin.json", R"({"id":"Upper"})");
  write_text(root() / "stray.txt", "not a plugin");
  const auto list = host.ok("plugin_list");
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"Upper", "a", "a-1", "a0", "b"}));
  EXPECT_EQ(list[0], (Json{{"id", "Upper"}, {"manifest", nullptr}, {"error", "invalid plugin id: Upper"}}));
  EXPECT_EQ(list[1]["manifest"], Json::array({1}));
  EXPECT_EQ(list[2]["manifest"]["id"], "other") << "the manifest's own id is not compared here";
  EXPECT_EQ(list[3]["manifest"], nullptr);
  EXPECT_THAT(list[3]["error"].get<std::string>(), ::testing::StartsWith("error.fallback: invalid plugin.json: "));
  EXPECT_EQ(list[4], (Json{{"id", "b"}, {"manifest", {{"id", "b"}, {"name", "B"}}}, {"error", nullptr}}));
}

TEST_F(PluginDirTest, BundleReadsTheEntryScriptAndOptionalStyleSheet) {
  write_text(root() / "demo" / "plugin.json", R"({"id":"demo"})");
  write_text(root() / "demo" / "main.js", "export default 1;");
  EXPECT_EQ(host.ok("plugin_read_bundle", {{"id", "demo"}}), (Json{{"source", "export default 1;"}, {"css", nullptr}}));
  write_text(root() / "demo" / "main.css", "body{}");
  write_text(root() / "demo" / "plugin.json", R"({"id":"demo","main":"entry.js"})");
  write_text(root() / "demo" / "entry.js", "entry");
  EXPECT_EQ(host.ok("plugin_read_bundle", {{"id", "demo"}}), (Json{{"source", "entry"}, {"css", "body{}"}}));
  write_text(root() / "demo" / "plugin.json", R"({"id":"demo","main":7})");
  EXPECT_EQ(host.ok("plugin_read_bundle", {{"id", "demo"}})["source"], "export default 1;") << "main not a text";

  struct Case {
    std::string manifest, error;
  } cases[] = {
      {R"({"id":"demo","main":"../x.js"})", "invalid bundle entry: ../x.js"},
      {R"({"id":"demo","main":"sub/x.js"})", "invalid bundle entry: sub/x.js"},
      {R"({"id":"demo","main":".hidden.js"})", "invalid bundle entry: .hidden.js"},
      {R"({"id":"demo","main":""})", "invalid bundle entry: "},
      {R"({"id":"other"})", "plugin.json id other does not match directory demo"},
      {R"({"name":"no id"})", "plugin.json missing \"id\""},
      {R"({"id":"demo","main":"absent.js"})",
       "failed to read " + (root() / "demo" / "absent.js").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    write_text(root() / "demo" / "plugin.json", c.manifest);
    EXPECT_EQ(error_text(host.invoke("plugin_read_bundle", {{"id", "demo"}})), c.error) << c.manifest;
  }
  EXPECT_EQ(error_text(host.invoke("plugin_read_bundle", {{"id", "../demo"}})), "invalid plugin id: ../demo");
}

TEST_F(PluginDirTest, UninstallRemovesTheFolderAndRefusesABadIdFirst) {
  write_text(root() / "demo" / "sub" / "file", "x");
  host.ok("plugin_uninstall", {{"id", "demo"}});
  EXPECT_FALSE(std::filesystem::exists(root() / "demo"));
  host.ok("plugin_uninstall", {{"id", "demo"}});  // not installed: success
  EXPECT_EQ(error_text(host.invoke("plugin_uninstall", {{"id", ".."}})), "invalid plugin id: ..");
  EXPECT_TRUE(std::filesystem::exists(root()));
}

}  // namespace
}  // namespace pallex::extensions
