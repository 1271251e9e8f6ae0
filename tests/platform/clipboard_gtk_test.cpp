// The GTK clipboard on a private X server (Xvfb started and stopped here).

#include "app/window_icon.hpp"
#include "platform/launcher.hpp"
#include "platform/clipboard.hpp"
#include "platform/gui/clipboard_gtk.hpp"
#include "platform/x_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace pallex::platform {
namespace {

// Sends text and image bytes through the clipboard functions with GTK behind them. The environment
// starts the X server, then the toolkit, then installs the backend before the first test, and
// undoes this in reverse; the tests share that one clipboard.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    x_.start();
    ASSERT_TRUE(gui::init_toolkit());
    gui::install_gtk_clipboard();
  }
  void TearDown() override {
    set_clipboard_backend(nullptr);
    x_.stop();
  }

 private:
  testing::XServer x_;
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
  // The join blocks the main thread until the read returns, so the read has to finish without the
  // main thread doing anything for it.
  std::thread([&] { back = clipboard_read_text(); }).join();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, "from the main thread");
}

TEST(GtkClipboard, ImagesMustBePng) {
  const auto png = app::embedded_icon_png();
  EXPECT_TRUE(clipboard_write_png(std::vector<std::uint8_t>(png.begin(), png.end())));
  // Begins with the first four bytes of the PNG signature and then departs from it, so checking
  // those four alone would not reject it.
  const auto bad = clipboard_write_png({0x89, 'P', 'N', 'G', 1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail->starts_with("clipboard image: "));
}

}  // namespace
}  // namespace pallex::platform
