// How the window program ends (Xvfb, WebKitGTK, a private session bus): the
// tray's quit, SIGTERM, SIGINT and SIGHUP each run the exit (the delegate's
// `exiting`, where the exit steps end sidecars and plugin processes) exactly
// once and give their status, and no exit makes GLib complain (a CRITICAL or
// WARNING from a GLib domain, such as asking the application about itself
// after it stopped).

#include "core/main_thread.hpp"
#include "platform/gui/shell.hpp"
#include "platform/x_server.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallex::platform::gui {
namespace {

using namespace std::chrono_literals;

std::mutex complaints_mutex;
std::vector<std::string> complaints;

// Keeps what GLib's own domains complain about, and lets every message through.
GLogWriterOutput record_complaints(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::string domain, message;
    for (gsize i = 0; i < n; ++i) {
      const std::string key = fields[i].key;
      const auto text = [&] {
        return fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                    : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
      };
      if (key == "GLIB_DOMAIN") domain = text();
      if (key == "MESSAGE") message = text();
    }
    if (domain.starts_with("GLib")) {
      std::lock_guard lock(complaints_mutex);
      complaints.push_back(domain + ": " + message);
    }
  }
  return g_log_writer_default(level, fields, n, data);
}

// A page that says it has loaded; then the exit under test is set off.
class EndingDelegate : public ShellDelegate {
 public:
  explicit EndingDelegate(std::function<void()> end) : end_(std::move(end)) {}
  void startup() override {}
  SchemeReply serve(const std::string&) override {
    const std::string body =
        "<!doctype html><script>document.dispatchEvent(new CustomEvent('pallex-invoke',{detail:'loaded'}));</script>";
    return SchemeReply{200, "text/html", {body.begin(), body.end()}, {}};
  }
  void page_message(const PageCaller&, const std::string& message) override {
    if (message == "loaded" && !ended_.exchange(true)) end_();
  }
  void open_link(const std::string&) override {}
  void exiting() override { ++exits; }

  int exits = 0;

 private:
  std::function<void()> end_;
  std::atomic<bool> ended_{false};
};

TEST(ShellExit, EveryWayOfEndingRunsTheExitOnceAndGivesItsStatus) {
  static std::once_flag writer_once;
  std::call_once(writer_once, [] { g_log_set_writer_func(record_complaints, nullptr, nullptr); });
  testing::XServer x;
  x.start();
  const struct {
    const char* what;
    std::function<void()> end;
    int status;
  } cases[] = {
      {"the tray's quit", [] { quit_application(0); }, 0},
      {"SIGTERM", [] { ::kill(::getpid(), SIGTERM); }, 128 + SIGTERM},
      {"SIGINT", [] { ::kill(::getpid(), SIGINT); }, 128 + SIGINT},
      {"SIGHUP", [] { ::kill(::getpid(), SIGHUP); }, 128 + SIGHUP},
  };
  int run = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(complaints_mutex);
      complaints.clear();
    }
    EndingDelegate delegate(c.end);
    ShellOptions options;
    // A name and a scheme of its own for every run in this one process.
    const std::string suffix = std::to_string(++run);
    options.app_id = "com.pallex.shellexittest" + suffix;
    options.scheme = "pallexexit" + suffix;
    options.page_origin = options.scheme + "://test/";
    options.start_url = options.page_origin + "index.html";
    options.window.title = "exit test";
    std::atomic<bool> running{true};
    std::thread limit([&] {
      for (int i = 0; i < 300 && running; ++i) std::this_thread::sleep_for(100ms);
      if (running) core::post_to_main([] { quit_application(99); });
    });
    char arg0[] = "shell_exit_test";
    char* argv[] = {arg0, nullptr};
    const int status = run_shell(options, delegate, 1, argv);
    running = false;
    limit.join();
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(delegate.exits, 1) << c.what;
    std::lock_guard lock(complaints_mutex);
    for (const auto& complaint : complaints) ADD_FAILURE() << c.what << ": " << complaint;
  }
  x.stop();
}

}  // namespace
}  // namespace pallex::platform::gui
