// Web panes in a real window (Xvfb, WebKitGTK, under a private session bus):
// a pane shows a page of a local HTTP server over the main view, moves, hides
// and closes; its page cannot speak to the application, and a link to a
// non-web address is not followed.

#include "core/main_thread.hpp"
#include "desktop/web_pane.hpp"
#include "platform/child_views.hpp"
#include "platform/gui/child_views_gtk.hpp"
#include "platform/gui/shell.hpp"
#include "platform/x_server.hpp"
#include "support/loopback_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallex::desktop {
namespace {

using namespace std::chrono_literals;

// The pane's page: shows that it ran, tries to speak to the application, then
// tries to leave for an address that is not a web page.
constexpr const char* kPanePage =
    "<!doctype html><body>pane<script>new Image().src='/ping?from=pane';"
    "document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'from-pane'}));"
    "try{window.webkit.messageHandlers.pallex.postMessage('forged-pane');}"
    "catch(e){new Image().src='/ping?from=no-bridge';}"
    "setTimeout(()=>{location.href='about:blank';},200);</script></body>";

// Serves the pane's page and records what was asked for.
class PaneServer : public testing::LoopbackHttp {
 public:
  PaneServer() : LoopbackHttp([](const std::string& path) { return path == "/pane.html" ? kPanePage : ""; }) {}
  std::string url(const std::string& path) const { return base() + path; }
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// What the main thread reports of pane `id`.
std::optional<platform::gui::ChildViewPlacement> placement(const std::string& id) {
  std::optional<platform::gui::ChildViewPlacement> out;
  (void)platform::with_child_views([&](platform::ChildViewHost&) -> core::Result<void> {
    out = platform::gui::child_view_placement(web_pane_label(id));
    return {};
  });
  return out;
}

std::string current_uri(const std::string& id) {
  std::string out;
  (void)platform::with_child_views([&](platform::ChildViewHost& host) -> core::Result<void> {
    auto uri = host.current_uri(web_pane_label(id));
    out = uri ? *uri : "";
    return {};
  });
  return out;
}

bool placed_at(const std::string& id, platform::ViewRect r, bool visible) {
  auto p = placement(id);
  return p && p->visible == visible && p->rect.x == r.x && p->rect.y == r.y && p->rect.width == r.width &&
         p->rect.height == r.height;
}

// Drives the panes from a thread of its own once the page is up, as commands do.
void drive(const PaneServer& server) {
  std::string text;
  auto ok = [&](const core::Result<void>& r) {
    text = r ? "" : r.error().detail.value_or("?");
    return r.ok();
  };
  EXPECT_TRUE(ok(web_pane_create("main", "p1", server.url("/pane.html"), {10, 20, 300, 200}))) << text;
  EXPECT_FALSE(ok(web_pane_create("main", "p1", server.url("/other"), {0, 0, 5, 5})));
  EXPECT_EQ(text, "a webview with label `web-pane-p1` already exists");
  EXPECT_TRUE(eventually([&] { return server.asked("/ping?from=pane"); })) << "the pane's page never ran";
  EXPECT_TRUE(eventually([&] { return placed_at("p1", {10, 20, 300, 200}, true); }));

  // The page tried to leave for about:blank: it is still where it was.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(current_uri("p1"), server.url("/pane.html"));

  EXPECT_TRUE(ok(web_pane_sync("main", "p1", {50, 40, 200, 100}, true))) << text;
  EXPECT_TRUE(eventually([&] { return placed_at("p1", {50, 40, 200, 100}, true); }));
  EXPECT_TRUE(ok(web_pane_sync("main", "p1", {0, 0, 400, 400}, false))) << text;
  EXPECT_TRUE(eventually([&] { return placed_at("p1", {50, 40, 200, 100}, false); })) << "hiding keeps the place";
  EXPECT_TRUE(ok(web_pane_sync("main", "p1", {5, 6, 0, 0.5}, true))) << text;
  EXPECT_TRUE(eventually([&] { return placed_at("p1", {5, 6, 1, 1}, true); })) << "never smaller than 1 by 1";

  EXPECT_TRUE(ok(web_pane_close("main", "p1"))) << text;
  EXPECT_FALSE(placement("p1"));
  EXPECT_TRUE(ok(web_pane_close("main", "p1"))) << "closing a closed pane";
  EXPECT_TRUE(ok(web_pane_sync("main", "p1", {0, 0, 1, 1}, true))) << "syncing a closed pane";
  EXPECT_FALSE(ok(web_pane_open_external("main", "p1")));
  EXPECT_EQ(text, "web pane closed");
}

class PageDelegate : public platform::gui::ShellDelegate {
 public:
  explicit PageDelegate(const PaneServer& server) : server_(server) {}
  ~PageDelegate() override {
    if (driver_.joinable()) driver_.join();
  }
  void startup() override {}
  platform::gui::SchemeReply serve(const std::string& path) override {
    platform::gui::SchemeReply r;
    r.content_type = "text/html";
    const std::string body =
        path == "/index.html" ? "<script>document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'ready'}));</script>" : "";
    r.body.assign(body.begin(), body.end());
    return r;
  }
  void page_message(const platform::gui::PageCaller& caller, const std::string& message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message + (caller.own_page ? "" : " (not the page)"));
    }
    if (message == "ready" && !driver_.joinable())
      driver_ = std::thread([this] {
        drive(server_);
        std::this_thread::sleep_for(300ms);  // anything the pane still sends arrives
        core::post_to_main([] { platform::gui::quit_application(0); });
      });
  }
  void open_link(const std::string&) override {}
  void exiting() override {}
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  const PaneServer& server_;
  std::thread driver_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(WebPaneWindow, APaneShowsALocalPageMovesHidesAndCannotSpeakToTheApplication) {
  testing::XServer x;
  x.start();
  PaneServer server;
  PageDelegate delegate(server);
  platform::gui::ShellOptions options;
  options.app_id = "com.pallex.webpanewindowtest";
  options.scheme = "pallex";
  options.page_origin = "pallex://test/";
  options.start_url = "pallex://test/index.html";
  options.window.width = 640;
  options.window.height = 480;
  std::atomic<bool> running{true};
  std::thread limit([&] {
    for (int i = 0; i < 900 && running; ++i) std::this_thread::sleep_for(100ms);
    if (running) core::post_to_main([] { platform::gui::quit_application(3); });
  });
  char arg0[] = "web_pane_window_test";
  char* argv[] = {arg0, nullptr};
  const int status = platform::gui::run_shell(options, delegate, 1, argv);
  running = false;
  limit.join();
  x.stop();
  EXPECT_EQ(status, 0) << "the window test did not finish";
  EXPECT_EQ(delegate.messages(), std::vector<std::string>{"ready"}) << "only the page itself is heard";
  EXPECT_TRUE(server.asked("/ping?from=no-bridge")) << "the pane's page has no bridge at all";
}

}  // namespace
}  // namespace pallex::desktop
