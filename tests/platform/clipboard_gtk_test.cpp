// The GTK clipboard on a private X server (Xvfb started and stopped here).

#include "app/window_icon.hpp"
#include "platform/launcher.hpp"
#include "platform/clipboard.hpp"
#include "platform/gui/clipboard_gtk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace pallex::platform {
namespace {

class XServer : public ::testing::Environment {
 public:
  // Xvfb picks a free display itself and writes its number to our pipe.
  void SetUp() override {
    auto child = platform::Launcher("Xvfb")
                     .args({"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"})
                     .stdout_mode(platform::Stdio::Pipe)
                     .spawn();
    ASSERT_TRUE(child) << core::fmt_app_error(child.error());
    server_.emplace(std::move(*child));
    std::string number;
    char c;
    while (::read(server_->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    ASSERT_FALSE(number.empty()) << "Xvfb reported no display";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ASSERT_TRUE(gui::init_toolkit());
    gui::install_gtk_clipboard();
  }
  void TearDown() override {
    set_clipboard_backend(nullptr);
    if (server_) server_->terminate();
  }

 private:
  std::optional<platform::ChildProcess> server_;
};

const auto* const x_server = ::testing::AddGlobalTestEnvironment(new XServer);

TEST(GtkClipboard, TextComesBackAsWritten) {
  for (const std::string text : {"plain", "two\nlines\r\nand a tab\t", "终端 — ünïcödé ✓", ""}) {
    ASSERT_TRUE(clipboard_write_text(text)) << text;
    auto back = clipboard_read_text();
    ASSERT_TRUE(back) << core::fmt_app_error(back.error());
    EXPECT_EQ(*back, text);
  }
}

TEST(GtkClipboard, CallsFromOtherThreadsRunOnTheOwner) {
  std::optional<core::Result<std::string>> back;
  ASSERT_TRUE(clipboard_write_text("from the main thread"));
  std::thread([&] { back = clipboard_read_text(); }).join();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "from the main thread");
}

TEST(GtkClipboard, ImagesMustBePng) {
  const auto png = app::embedded_icon_png();
  EXPECT_TRUE(clipboard_write_png(std::vector<std::uint8_t>(png.begin(), png.end())));
  const auto bad = clipboard_write_png({0x89, 'P', 'N', 'G', 1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail->starts_with("clipboard image: "));
}

}  // namespace
}  // namespace pallex::platform
