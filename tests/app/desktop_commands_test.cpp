// The desktop utility commands and the tray, through the command frame.

#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pallex::app {
namespace {

using core::Json;
using core::Reply;

// Records a failure for a reply of another kind but carries on, since the fatal ASSERT form cannot
// be used in a function that returns a value. An error object without a detail reads as an empty
// text.
std::string detail(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Error) << core::dump_json(r.value);
  return r.value.value("detail", "");
}

TEST(DesktopCommands, AppDataDirCreatesTheFolderOnFirstUse) {
  testing::TestHost host;
  const auto dir = host.data_dir();
  // The folder must be absent beforehand, otherwise the check below would not show that the
  // command made it.
  ASSERT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(host.ok("app_data_dir"), Json(dir.string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(DesktopCommands, AppDataDirReportsAFolderThatCannotBeMade) {
  testing::TestHost host;
  // A file where the data folder's parent should be.
  const auto parent = host.data_dir().parent_path();
  // The old parent goes first so that a regular file can take its name. No folder can be made
  // below a regular file, whatever rights the user has, so the command is sure to fail.
  std::filesystem::remove_all(parent);
  std::ofstream(parent) << "in the way";
  const auto d = detail(host.invoke("app_data_dir"));
  EXPECT_TRUE(d.starts_with("failed to create " + host.data_dir().string() + ": ")) << d;
}

TEST(DesktopCommands, OpenWebUrlOpensOnlyHttpAddresses) {
  testing::TestHost host;
  // These four are well-formed addresses, so it is the scheme that gets them refused.
  for (const char* url : {"ftp://example.com/file", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c"})
    EXPECT_EQ(detail(host.invoke("open_web_url", {{"url", url}})), "only HTTP and HTTPS URLs are supported") << url;
  // Text that does not parse as an address must fail with a message of its own, so the page can
  // tell it from a refused scheme.
  const auto not_url = detail(host.invoke("open_web_url", {{"url", "not a url"}}));
  EXPECT_FALSE(not_url.empty());
  EXPECT_NE(not_url, "only HTTP and HTTPS URLs are supported");
  // A missing argument is refused by the argument reader, hence ArgError and not the Error that a
  // bad value gets.
  EXPECT_EQ(host.invoke("open_web_url", Json::object()).kind, Reply::Kind::ArgError);
}

TEST(DesktopCommands, RevealInDirRefusesMissingPaths) {
  testing::TestHost host;
  for (const char* path : {"", "/no/such/file/anywhere"}) {
    const auto d = detail(host.invoke("reveal_in_dir", {{"path", path}}));
    EXPECT_TRUE(d.starts_with("reveal_item_in_dir failed: ")) << d;
  }
}

TEST(DesktopCommands, ClipboardWithoutADesktopSaysSo) {
  testing::TestHost host;
  EXPECT_EQ(detail(host.invoke("read_clipboard_text")), "clipboard unavailable");
  EXPECT_EQ(detail(host.invoke("write_clipboard_text", {{"text", "x"}})), "clipboard unavailable");
}

// Stands in for the desktop's tray and keeps the menu it was last given. Each call replaces the
// previous menu, so a test reads the newest state.
class RecordingTray : public platform::TrayIcon {
 public:
  core::Result<void> set_menu(const std::vector<platform::TrayMenuItem>& m) override {
    menu = m;
    return {};
  }
  std::vector<platform::TrayMenuItem> menu;
};

// The menu as "id:label" lines, submenus indented, separators as "--".
std::vector<std::string> flatten(const std::vector<platform::TrayMenuItem>& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& i : menu) {
    using K = platform::TrayMenuItem::Kind;
    if (i.kind == K::Separator) out.push_back(indent + "--");
    if (i.kind == K::Item) out.push_back(indent + i.id + ":" + i.label);
    if (i.kind == K::Submenu) {
      out.push_back(indent + "[" + i.label + "]");
      // Each level of recursion adds two spaces, so a host inside the submenu reads "
      // tray-host-h1:web" while its parent stays at the margin.
      for (auto& c : flatten(i.children, indent + "  ")) out.push_back(c);
    }
  }
  return out;
}

// The tray state, the presenter and the quit callback are reached through free functions and
// outlive a single test. The fixture therefore empties or replaces them before each test and
// detaches them afterwards.
class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    tray_state().set_hosts({});
    tray_state().set_plugin_items({});
    tray_state().set_icon(icon);
    // Counts the requests to show the window instead of showing one. The callback holds a pointer
    // to this fixture, so it must be removed before the fixture goes away.
    set_main_window_presenter([this] { ++shown; });
  }
  // Drops the callbacks that refer to objects of the finished test: the presenter uses the
  // fixture, and the quit callback may use a local counter. Left in place, they would dangle in
  // the next test.
  void TearDown() override {
    tray_state().set_icon(nullptr);
    set_main_window_presenter(nullptr);
    set_tray_quit(nullptr);
  }
  testing::TestHost host;
  // Shared with the tray state, so the test can read the menu through its own pointer after the
  // state has sent it.
  std::shared_ptr<RecordingTray> icon = std::make_shared<RecordingTray>();
  int shown = 0;
};

TEST_F(Tray, MenuFollowsThePagesLists) {
  EXPECT_EQ(flatten(tray_menu_layout({}, {})),
            (std::vector<std::string>{"tray-new-local:新建本地终端", "--", "tray-show:显示 Pallex", "tray-quit:退出"}));

  // A record may be an object with named fields or a list of the values in order. The unknown
  // field "extra" is ignored, and an empty id is kept, which gives the item id "tray-host-" with
  // nothing after the prefix.
  host.ok("tray_set_hosts", {{"hosts", Json::array({Json{{"id", "h1"}, {"label", "web"}, {"extra", 1}},
                                                    Json::array({"", "db"})})}});
  // Setting one list must keep the other: the menu sent next holds the hosts from the call before
  // as well as the new plugin item.
  host.ok("tray_set_plugin_items", {{"items", Json::array({Json::array({"x", "Run X"})})}});
  EXPECT_EQ(flatten(icon->menu),
            (std::vector<std::string>{"tray-new-local:新建本地终端", "--", "[SSH 主机]", "  tray-host-h1:web",
                                      "  tray-host-:db", "tray-plugin-x:Run X", "--", "tray-show:显示 Pallex",
                                      "tray-quit:退出"}));

  // With no hosts the whole submenu goes, not just its children, and the plugin item stays.
  host.ok("tray_set_hosts", {{"hosts", Json::array()}});
  EXPECT_EQ(flatten(icon->menu),
            (std::vector<std::string>{"tray-new-local:新建本地终端", "--", "tray-plugin-x:Run X", "--",
                                      "tray-show:显示 Pallex", "tray-quit:退出"}));

  // With both lists emptied the menu sent keeps a single separator.
  host.ok("tray_set_plugin_items", {{"items", Json::array()}});
  EXPECT_EQ(flatten(icon->menu),
            (std::vector<std::string>{"tray-new-local:新建本地终端", "--", "tray-show:显示 Pallex", "tray-quit:退出"}));
}

TEST_F(Tray, BadRecordsAreRefusedAndChangeNothing) {
  // A valid list is stored first, so the check after the loop can tell whether a refused list
  // replaced or cleared it.
  host.ok("tray_set_hosts", {{"hosts", Json::array({Json{{"id", "keep"}, {"label", "kept"}}})}});
  // In order: an object without a field, a list that is too short, one that is too long, a record
  // that is neither object nor list, a field of the wrong type, and an argument that is no list at
  // all.
  const std::pair<Json, const char*> cases[] = {
      {Json::array({Json{{"id", "h"}}}), "missing field `label`"},
      {Json::array({Json::array({"h"})}), "expected struct TrayHost with 2 elements"},
      {Json::array({Json::array({"h", "l", "x"})}), "expected fewer elements in array"},
      {Json::array({42}), "expected struct TrayHost"},
      {Json::array({Json{{"id", 1}, {"label", "l"}}}), "expected a string"},
      {Json("h1"), "expected a sequence"},
  };
  for (const auto& [hosts, message] : cases) {
    const auto r = host.invoke("tray_set_hosts", {{"hosts", hosts}});
    ASSERT_EQ(r.kind, Reply::Kind::ArgError) << hosts;
    const std::string text = r.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("invalid args `hosts` for command `tray_set_hosts`")) << text;
    EXPECT_NE(text.find(message), std::string::npos) << text;
  }
  ASSERT_EQ(tray_state().hosts().size(), 1u);
  EXPECT_EQ(tray_state().hosts()[0].id, "keep");
  // Plugin items go through the same kind of check, but the message has to name their own record
  // type.
  EXPECT_NE(host.invoke("tray_set_plugin_items", {{"items", Json::array({Json::array({"x"})})}})
                .value.get<std::string>()
                .find("struct TrayPluginItem with 2 elements"),
            std::string::npos);
}

TEST_F(Tray, ChoicesShowTheWindowAndTellThePage) {
  int quits = 0;
  set_tray_quit([&] { ++quits; });
  // A null event means that the choice must send nothing to the page. A null payload is different:
  // the event is sent and carries JSON null.
  struct Case {
    const char* id;
    const char* event;
    Json payload;
    int shown;
  };
  // For hosts and plugin items the text after the prefix becomes the payload: "tray-host-h1" sends
  // "h1", and "tray-host-" sends an empty text. Quitting and unknown ids must not bring up the
  // window.
  const Case cases[] = {
      {"tray-show", nullptr, nullptr, 1},
      {"tray-new-local", "tray://new-local-terminal", nullptr, 1},
      {"tray-host-h1", "tray://open-ssh-host", "h1", 1},
      {"tray-host-", "tray://open-ssh-host", "", 1},
      {"tray-plugin-x", "tray://plugin-item", "x", 1},
      {"tray-quit", nullptr, nullptr, 0},
      {"something-else", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The count and the recorded events are cleared for each case, so one choice cannot pass on
    // what an earlier one did.
    shown = 0;
    host.clear_events();
    handle_tray_menu_event(c.id);
    EXPECT_EQ(shown, c.shown) << c.id;
    const auto events = host.events();
    if (c.event) {
      ASSERT_EQ(events.size(), 1u) << c.id;
      EXPECT_EQ(events[0].name, c.event);
      EXPECT_EQ(events[0].payload, c.payload);
    } else {
      EXPECT_TRUE(events.empty()) << c.id;
    }
  }
  // This count is not reset in the loop, so 1 after all the cases means that tray-quit called the
  // callback once and the other ids did not.
  EXPECT_EQ(quits, 1);
  shown = 0;
  handle_tray_icon_activated();
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace pallex::app
