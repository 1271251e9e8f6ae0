// GTK's file chooser on a private X server: the picker command opens the real
// dialog on the main thread, and the dialog's answer (a chosen file, a cancel)
// becomes the command's reply.
#include "platform/file_dialogs.hpp"
#include "platform/gui/clipboard_gtk.hpp"
#include "platform/gui/file_dialogs_gtk.hpp"
#include "platform/x_server.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <thread>

namespace pallex::desktop {
namespace {

using core::Json;
using core::Reply;

class PickerGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session bus here: settings stay in memory and no accessibility bus is
    // looked for (an autolaunched bus that goes away would end the process).
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    x_.start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(platform::gui::init_toolkit());
    platform::gui::install_gtk_file_dialogs();
  }
  void TearDown() override {
    platform::set_file_dialog_provider(nullptr);
    x_.stop();
  }

  // Runs GTK's main loop here until a file chooser shows.
  GtkWidget* wait_for_chooser() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
      g_list_free(windows);
      if (found) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  // Invokes on another thread (the reply waits there) while this one runs the dialog.
  std::thread invoke_async(std::string name, Json args, std::optional<Reply>& out) {
    return std::thread([this, name, args, &out] { out = host_.invoke(name, args, std::chrono::seconds(30)); });
  }

  testing::XServer x_;
  testing::TestHost host_;
};

TEST_F(PickerGuiTest, TheRealDialogOpensAndAnswers) {
  const auto file = host_.home() / "session.cast";
  std::ofstream(file) << "{}";

  std::optional<Reply> reply;
  auto waiter = invoke_async("pick_local_file", {{"extensions", {"cast"}}}, reply);
  GtkWidget* dialog = wait_for_chooser();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Recordings");
  g_slist_free(filters);
  // The chooser loads the folder before it can select the file.
  gtk_file_chooser_select_filename(chooser, file.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    g_main_context_iteration(nullptr, FALSE);
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool selected = chosen && file == chosen;
    g_free(chosen);
    if (selected) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the chooser never selected the file";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  waiter.join();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, Reply::Kind::Ok) << reply->value.dump();
  EXPECT_EQ(reply->value, file.string());

  // Closing the dialog answers as a cancel: null.
  waiter = invoke_async("pick_local_dir", Json::object(), reply);
  dialog = wait_for_chooser();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  waiter.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, Reply::Kind::Ok);
  EXPECT_TRUE(reply->value.is_null());
}

}  // namespace
}  // namespace pallex::desktop
