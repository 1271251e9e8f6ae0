// The bridge in a real window (Xvfb, WebKitGTK, run under a private session
// bus): the application's page speaks for itself; a subframe of another
// origin (a local HTTP page), a data: subframe, a same-origin subframe and a
// page the view was sent to all try to invoke. The foreign ones never run in
// the view; the same-origin subframe runs and is not taken for the page. What
// ran shows by fetching from the local server.

#include "core/main_thread.hpp"
#include "platform/gui/shell.hpp"
#include "platform/x_server.hpp"
#include "support/loopback_http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallex::platform::gui {
namespace {

using namespace std::chrono_literals;

// What a foreign frame does: announce that it ran, then try every way to speak.
std::string attempts_script(const std::string& name, const std::string& ping_base) {
  return "<script>new Image().src='" + ping_base + "/ping?from=" + name + "';"
         "document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'from-" + name + "'}));"
         "try{window.webkit.messageHandlers.pallex.postMessage([true,'pallex://test/index.html','forged-" + name +
         "']);}catch(e){}"
         "try{parent.document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'parent-" + name +
         "'}));}catch(e){}</script>";
}

// A local HTTP server that serves the foreign frame and records every path asked for.
class LocalHttp : public testing::LoopbackHttp {
 public:
  LocalHttp()
      : LoopbackHttp([this](const std::string& path) {
          const auto at = path.find("name=");
          const std::string name = at == std::string::npos ? "" : path.substr(at + 5);
          return path.starts_with("/frame.html") ? attempts_script(name, base()) : std::string();
        }) {}
};

struct Message {
  bool own_page;
  std::string text;
};

class RecordingDelegate : public ShellDelegate {
 public:
  explicit RecordingDelegate(const LocalHttp& http) : http_(http) {}

  void startup() override {}
  SchemeReply serve(const std::string& path) override {
    SchemeReply r;
    r.status = 200;
    r.content_type = "text/html";
    const std::string data_frame = "data:text/html," + attempts_script("data", http_.base());
    std::string body;
    if (path == "/index.html") {
      body = "<!doctype html><body>"
               "<iframe src='" + http_.base() + "/frame.html?name=http'></iframe>"
               "<iframe src=\"" + data_frame + "\"></iframe>"
               "<iframe src='/sub.html'></iframe>"
               "<script>new Image().src='" + http_.base() + "/ping?from=top';"
               "document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'from-top'}));"
               "setTimeout(()=>{document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'top-done'}));"
               "location.href='" + http_.base() + "/frame.html?name=loaded';},3000);</script></body>";
    } else if (path == "/sub.html") {
      // Same origin: may reach the page's document (as the page's own content may), but is no caller itself.
      body = "<script>new Image().src='" + http_.base() + "/ping?from=sub';"
             "document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'from-sub'}));"
               "try{window.webkit.messageHandlers.pallex.postMessage([true,'pallex://test/index.html','forged-sub']);}"
               "catch(e){}</script>";
    } else {
      r.status = 404;
    }
    r.body.assign(body.begin(), body.end());
    return r;
  }
  void page_message(const PageCaller& caller, const std::string& message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back({caller.own_page, message});
    }
    // The page is done: give the foreign frames and the navigation a while, then end.
    if (message == "top-done")
      std::thread([] {
        std::this_thread::sleep_for(3s);
        core::post_to_main([] { quit_application(0); });
      }).detach();
  }
  void open_link(const std::string& url) override { opened_.push_back(url); }
  void exiting() override {}

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  const std::vector<std::string>& opened() const { return opened_; }

 private:
  const LocalHttp& http_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::vector<std::string> opened_;
};

TEST(BridgeWindow, OnlyThePageItselfSpeaksThroughTheBridge) {
  testing::XServer x;
  x.start();
  LocalHttp http;
  RecordingDelegate delegate(http);
  ShellOptions options;
  options.app_id = "com.pallex.bridgewindowtest";
  options.scheme = "pallex";
  options.page_origin = "pallex://test/";
  options.start_url = "pallex://test/index.html";
  options.window.title = "bridge test";
  // The window ends the test either way: by the page's end, or by this limit.
  std::atomic<bool> running{true};
  std::thread limit([&] {
    for (int i = 0; i < 600 && running; ++i) std::this_thread::sleep_for(100ms);
    if (running) core::post_to_main([] { quit_application(3); });
  });
  char arg0[] = "bridge_window_test";
  char* argv[] = {arg0, nullptr};
  const int status = run_shell(options, delegate, 1, argv);
  running = false;
  limit.join();
  x.stop();
  EXPECT_EQ(status, 0) << "the page never finished";

  const auto messages = delegate.messages();
  std::vector<std::string> own;
  for (const auto& m : messages) {
    if (m.own_page) own.push_back(m.text);
    // Whatever came from elsewhere, if anything did, was not taken for the page.
    if (m.text != "from-top" && m.text != "top-done") {
      EXPECT_FALSE(m.own_page) << m.text;
    }
  }
  ASSERT_FALSE(own.empty()) << "the page itself was never heard";
  EXPECT_EQ(own.front(), "from-top");
  EXPECT_NE(std::find(own.begin(), own.end(), "top-done"), own.end());

  const auto paths = http.paths();
  std::string seen;
  for (const auto& p : paths) seen += p + " ";
  auto asked = [&](const std::string& path) { return std::find(paths.begin(), paths.end(), path) != paths.end(); };
  // The page and its same-origin subframe ran (and tried) ...
  EXPECT_TRUE(asked("/ping?from=top")) << seen;
  EXPECT_TRUE(asked("/ping?from=sub")) << seen;
  // ... while no foreign page ran in the view at all: not the subframe of
  // another origin, not the data: subframe, not the page it was sent to.
  for (const char* never : {"/frame.html?name=http", "/ping?from=http", "/ping?from=data", "/frame.html?name=loaded",
                            "/ping?from=loaded"})
    EXPECT_FALSE(asked(never)) << never << " was asked for: " << seen;
}

}  // namespace
}  // namespace pallex::platform::gui
