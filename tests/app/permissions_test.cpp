// Which built-in commands the page may call, and from where.

#include "app/permissions.hpp"

#include <gtest/gtest.h>

namespace pallex::app {
namespace {

// Builds the manifests and the authority derived from them once for the whole suite; the tests
// share both and only read them.
class Permissions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manifests = new PermissionManifests(build_permission_manifests());
    authority = new CommandAuthority(build_command_authority(*manifests));
  }
  // The default caller is local content in main, so a test that passes just a key asks about the
  // grant alone.
  static bool admits(const std::string& key, CallerInfo caller = {ContentOrigin::Local, "main", "main"}) {
    return admit_builtin_command(*authority, key, caller);
  }
  static inline PermissionManifests* manifests;
  static inline CommandAuthority* authority;
};

TEST_F(Permissions, PageInMainWindowGetsExactlyItsGrants) {
  // A grant covers a command, not its namespace: toggle_maximize is admitted while maximize is
  // not. The last two rows show that an unknown command and a key with an added `core:` find no
  // grant.
  const std::pair<const char*, bool> table[] = {
      {"plugin:window|minimize", true},
      {"plugin:window|toggle_maximize", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|close", true},
      {"plugin:window|hide", true},
      {"plugin:window|set_effects", true},
      {"plugin:window|is_maximized", true},
      {"plugin:window|maximize", false},
      {"plugin:window|unminimize", false},
      {"plugin:window|show", false},
      {"plugin:window|set_size", false},
      {"plugin:window|start_resize_dragging", false},
      {"plugin:app|version", true},
      {"plugin:app|name", true},
      {"plugin:app|exit", false},
      {"plugin:app|app_hide", false},
      {"plugin:event|listen", true},
      {"plugin:event|emit_to", true},
      {"plugin:notification|notify", true},
      {"plugin:notification|permission_state", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:webview|webview_size", true},
      {"plugin:webview|print", false},
      {"plugin:dialog|message", false},
      {"plugin:dialog|open", false},
      {"plugin:opener|open_url", false},
      {"plugin:opener|reveal_item_in_dir", false},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:window|nonexistent", false},
      {"plugin:core:window|close", false},
  };
  for (const auto& [key, admitted] : table) EXPECT_EQ(admits(key), admitted) << key;
}

TEST_F(Permissions, OtherWindowsAndRemoteContentAreRefused) {
  EXPECT_FALSE(admits("plugin:window|minimize", {ContentOrigin::Local, "other", "other"}));
  EXPECT_FALSE(admits("plugin:window|minimize", {ContentOrigin::Remote, "main", "main"}));
  // Only the third field differs from the default caller, and the call still passes: the grants
  // name window main and list no webviews.
  EXPECT_TRUE(admits("plugin:window|minimize", {ContentOrigin::Local, "main", "pane"}));
}

TEST_F(Permissions, GrantTableHasTheResolvedShape) {
  std::map<std::string, std::size_t> keys_per_namespace;
  std::size_t grants = 0;
  for (const auto& [key, list] : authority->allowed) {
    // Skips the seven characters of `plugin:` and stops at the bar: in `plugin:window|close` the
    // bar is at index 13, so six characters, `window`, remain.
    const auto ns = key.substr(7, key.find('|') - 7);
    ++keys_per_namespace[ns];
    grants += list.size();
    for (const auto& g : list) {
      EXPECT_EQ(g.context, ContentOrigin::Local);
      // Has to end the test on failure, since the next line reads element 0.
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_TRUE(g.webviews.empty());
    }
  }
  // 118 counts keys and equals the sum of the namespace counts below; 153 counts grants, which is
  // higher because one key can hold several, such as three for is_maximized.
  EXPECT_EQ(authority->allowed.size(), 118u);
  EXPECT_EQ(grants, 153u);
  const std::map<std::string, std::size_t> expected = {
      {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"notification", 16}, {"path", 8},
      {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 34}};
  EXPECT_EQ(keys_per_namespace, expected);
  EXPECT_EQ(authority->allowed.at("plugin:event|listen").size(), 2u);
  EXPECT_EQ(authority->allowed.at("plugin:window|is_maximized").size(), 3u);
  EXPECT_EQ(authority->allowed.at("plugin:window|title").size(), 2u);
  EXPECT_EQ(authority->allowed.at("plugin:window|close").size(), 1u);
  // With nothing denied, a refusal in these tests means that no grant matched, not that a deny
  // entry did.
  EXPECT_TRUE(authority->denied.empty());
}

TEST_F(Permissions, ManifestsFollowTheNamingRuleWithTheirExceptions) {
  EXPECT_EQ(manifests->size(), 15u);
  std::size_t total = 0;
  for (const auto& [name, m] : *manifests) {
    total += m.permissions.size();
    EXPECT_EQ(m.default_set.identifier, "default");
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      for (const auto& member : m.default_set.members) {
        // Members ending in `:default` are not looked up, as they need not be among this
        // manifest's own permissions.
        if (!member.ends_with(":default")) {
          EXPECT_TRUE(m.permissions.count(member)) << name << " " << member;
        }
      }
    }
  }
  EXPECT_EQ(total, 401u);
  const auto& dialog = manifests->at("dialog").permissions;
  // An exception to the naming rule: ask and confirm both resolve to the command message, so a
  // permission's name does not always give its command.
  EXPECT_EQ(dialog.at("allow-ask").commands_allow, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").commands_deny, std::vector<std::string>{"message"});
  const auto& urls = manifests->at("opener").permissions.at("allow-default-urls");
  // This permission allows no command by itself; what it carries is a scope of URLs.
  EXPECT_TRUE(urls.commands_allow.empty());
  ASSERT_TRUE(urls.scope && urls.scope->allow);
  EXPECT_EQ((*urls.scope->allow)[3], (core::Json{{"url", "https://*"}}));
  EXPECT_EQ(manifests->at("opener").default_set.members.back(), "allow-default-urls");
}

TEST(LabelPattern, CompilesGlobsAndRefusesBrokenOnes) {
  EXPECT_TRUE(LabelPattern::compile("main")->matches("main"));
  EXPECT_FALSE(LabelPattern::compile("main")->matches("main2"));
  EXPECT_TRUE(LabelPattern::compile("pane-*")->matches("pane-3"));
  // An unclosed bracket or an empty pattern yields a false result, so test it before calling
  // `matches`.
  EXPECT_FALSE(LabelPattern::compile("pane-[0-9"));
  EXPECT_FALSE(LabelPattern::compile(""));
}

}  // namespace
}  // namespace pallex::app
