// The page's road in: admission of built-in commands, hand-over of the
// program's own commands, one reply per invocation, and events to the page.

#include "app/app_context.hpp"
#include "app/page_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace pallex::app {
namespace {

using core::Json;

class FakeWindow : public ShellWindow {
 public:
  bool act(std::string_view action) override {
    actions.emplace_back(action);
    return true;
  }
  std::optional<Json> state() override { return Json{{"maximized", true}, {"title", "Pallex"}}; }
  void notify(const std::string& title, const std::string&) override { notes.push_back(title); }
  std::vector<std::string> actions;
  std::vector<std::string> notes;
};

// Wires a real PageBridge to the fake window and collects what it sends to the page in
// `delivered`. Members are built in declaration order, so `bridge` has to stay after `context`,
// `window` and `delivered`, which it takes or reaches through its callback; it is also destroyed
// before them.
class Bridge : public ::testing::Test {
 protected:
  Bridge()
      : context(build_app_context(FrontendAssets(AssetTable{}))),
        bridge(context, window, [this](const std::string& kind, const std::string& json) {
          delivered.emplace_back(kind, Json::parse(json));
        }) {
    // Routes core::emit_event through this bridge, so a test can raise events from the program's
    // side as well as from the page's.
    core::set_event_sink(bridge.events().sink());
  }

  // Sends one invocation and waits for its reply.
  Json call(const std::string& cmd, Json args = Json::object(), bool own_page = true) {
    // `delivered` is not emptied during a test, so a fresh id per call keeps an earlier reply from
    // being taken for this one.
    const auto id = next_id++;
    bridge.handle({own_page, "main", "main"}, core::dump_json(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
    // Asynchronous commands reply from the runtime through the main loop,
    // which may have nothing to run yet: wait by the clock, not by turns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Looks before it pumps, so a reply that is already there returns at once. After five seconds
    // the test is marked failed and null comes back.
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [kind, msg] : delivered)
        if (kind == "reply" && msg["id"] == id) return msg;
      host.run_main_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no reply to " << cmd;
    return nullptr;
  }
  // Runs the main queue for 20 ms first so that queued events arrive, then leaves out the replies
  // that share `delivered`.
  std::vector<Json> page_events() {
    host.run_main_for(std::chrono::milliseconds(20));
    std::vector<Json> out;
    for (const auto& [kind, msg] : delivered)
      if (kind == "event") out.push_back(msg);
    return out;
  }

  testing::TestHost host;
  AppContext context;
  FakeWindow window;
  std::vector<std::pair<std::string, Json>> delivered;
  PageBridge bridge;
  std::uint64_t next_id = 1;
};

TEST_F(Bridge, BuiltInCommandsRunOnlyWhenGranted) {
  EXPECT_EQ(call("plugin:window|minimize")["ok"], true);
  EXPECT_EQ(call("plugin:window|start_dragging")["ok"], true);
  EXPECT_EQ(window.actions, (std::vector<std::string>{"minimize", "start_dragging"}));

  // maximize has no grant although minimize has one. The refusal is a plain string, and the size
  // check further down shows that the window was not asked.
  const auto refused = call("plugin:window|maximize");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["value"], "plugin:window|maximize not allowed: the page holds no permission for it");
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com"}})["ok"], false);
  EXPECT_EQ(window.actions.size(), 2u);

  EXPECT_EQ(call("plugin:window|is_maximized")["value"], true);
  EXPECT_EQ(call("plugin:app|version")["value"], "0.8.1");
  // This one fails past admission: the value is an object with a code and a detail, not the
  // refusal string seen for maximize.
  const auto unbuilt = call("plugin:menu|new");
  EXPECT_EQ(unbuilt["ok"], false);
  EXPECT_EQ(unbuilt["value"]["code"], "error.fallback");
  EXPECT_TRUE(unbuilt["value"]["detail"].get<std::string>().starts_with("unsupported: plugin:menu|new"));
}

TEST_F(Bridge, OwnCommandsGoToTheDispatcherWithoutALookup) {
  const auto r = call("app_data_dir");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["value"], host.data_dir().string());
  const auto arg_error = call("open_web_url");
  EXPECT_EQ(arg_error["ok"], false);
  EXPECT_TRUE(arg_error["value"].get<std::string>().starts_with("invalid args `url`"));
  EXPECT_EQ(call("no_such_command")["value"], "command no_such_command not found");
}

TEST_F(Bridge, ABinaryResultReachesThePageAsBase64Bytes) {
  testing::TempDir dir;
  // The length is given because the first byte is zero: a string built from the bare literal would
  // be empty. Eight bytes make twelve base64 characters, the last one padding.
  const std::string content("\x00\xff\x89PNG\r\n", 8);
  std::ofstream(dir / "blob", std::ios::binary) << content;
  const auto r = call("preview_local_read_bytes", Json{{"path", (dir / "blob").string()}, {"maxBytes", 1024}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("value"));
  EXPECT_EQ(r["bytes"], "AP+JUE5HDQo=");
}

TEST_F(Bridge, AnythingButTheOwnPageIsRefused) {
  // One own command and one granted built-in, so the refusal can only come from the caller flag.
  for (const char* cmd : {"app_data_dir", "plugin:app|name"}) {
    const auto r = call(cmd, Json::object(), /*own_page=*/false);
    EXPECT_EQ(r["ok"], false) << cmd;
    EXPECT_EQ(r["value"], "invocation refused: the caller is not the application's page");
  }
  EXPECT_FALSE(std::filesystem::exists(host.data_dir()));
}

TEST_F(Bridge, MalformedMessagesGetNoReplyOrAClearOne) {
  // None of these offers an id to answer to: text that is not JSON, an array, an object without an
  // id, and a negative id.
  for (const char* text : {"not json", "[1,2]", "{\"cmd\":\"app_data_dir\"}", "{\"id\":-1,\"cmd\":\"x\"}"})
    bridge.handle({true, "main", "main"}, text);
  host.run_main_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(delivered.empty());
  bridge.handle({true, "main", "main"}, "{\"id\":7}");
  host.run_main_for(std::chrono::milliseconds(20));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].second, (Json{{"id", 7}, {"ok", false}, {"value", "invalid invocation: no command name"}}));
  // A lone surrogate is no JSON text, yet the call it carries is answered.
  bridge.handle({true, "main", "main"}, R"({"id":8,"cmd":"open_web_url","args":{"url":"https://a\ud800"}})");
  host.run_main_for(std::chrono::milliseconds(20));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].second["id"], 8);
  EXPECT_EQ(delivered[1].second["ok"], false);
  EXPECT_TRUE(delivered[1].second["value"].get<std::string>().starts_with("invalid args `url` for command `open_web_url`"));
}

TEST_F(Bridge, OnlyListenedEventsReachThePage) {
  // Sent before anyone listens, so it is dropped, not held for the later listener.
  core::emit_event("tray://plugin-item", "early");
  const auto id = call("plugin:event|listen", {{"event", "tray://plugin-item"}})["value"];
  core::emit_event("tray://plugin-item", "x");
  core::emit_event("tray://open-ssh-host", "h1");
  call("plugin:event|emit", {{"event", "tray://plugin-item"}, {"payload", Json{{"from", "page"}}}});
  call("plugin:event|unlisten", {{"event", "tray://plugin-item"}, {"eventId", id}});
  core::emit_event("tray://plugin-item", "late");
  EXPECT_EQ(page_events(), (std::vector<Json>{Json{{"name", "tray://plugin-item"}, {"payload", "x"}},
                                              Json{{"name", "tray://plugin-item"}, {"payload", {{"from", "page"}}}}}));
}

TEST_F(Bridge, PageEmittedEventsReachTheObserver) {
  std::vector<std::string> seen;
  bridge.events().set_observer([&](const std::string& name, const Json&) { seen.push_back(name); });
  call("plugin:event|emit", {{"event", "self-test://x"}, {"payload", 1}});
  // An empty event name is refused and does not reach the observer, so `seen` keeps just the first
  // name. That one arrives although nobody listens to it.
  EXPECT_EQ(call("plugin:event|emit", {{"event", ""}})["ok"], false);
  EXPECT_EQ(seen, std::vector<std::string>{"self-test://x"});
}

}  // namespace
}  // namespace pallex::app
