// The picker commands against a scripted dialog provider: what each command
// asks of the dialog, and how answers, cancels and lost dialogs come back.
#include "platform/file_dialogs.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace pallex::desktop {
namespace {

using core::Json;
using platform::FileDialogKind;
using platform::FileDialogRequest;

// Answers each dialog with the next scripted answer; "drop" loses the dialog without an answer.
class ScriptedDialogs : public platform::FileDialogProvider {
 public:
  void show(FileDialogRequest request, platform::FileDialogAnswer answer) override {
    std::optional<std::string> next;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      next = script.front();
      script.pop_front();
    }
    if (next == "drop") return;
    answer(next);
  }
  std::mutex mutex;
  std::deque<std::optional<std::string>> script;
  std::vector<FileDialogRequest> requests;
};

class PickersTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_file_dialog_provider(dialogs_); }
  void TearDown() override { platform::set_file_dialog_provider(nullptr); }
  testing::TestHost host_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
};

TEST_F(PickersTest, EachCommandAsksForItsDialog) {
  dialogs_->script = {"/home/u/a.cast", std::nullopt, std::nullopt, "/home/u/out.cast", std::nullopt, "/home/u"};
  EXPECT_EQ(host_.ok("pick_local_file", {{"extensions", {"cast", "log"}}}), "/home/u/a.cast");
  EXPECT_TRUE(host_.ok("pick_local_file", {{"extensions", Json::array()}}).is_null());
  EXPECT_TRUE(host_.ok("pick_local_file").is_null());
  EXPECT_EQ(host_.ok("pick_local_save_path", {{"defaultName", "session.cast"}, {"extensions", {"cast"}}}),
            "/home/u/out.cast");
  EXPECT_TRUE(host_.ok("pick_local_save_path", {{"defaultName", ""}, {"extensions", nullptr}}).is_null());
  EXPECT_EQ(host_.ok("pick_local_dir"), "/home/u");

  const auto& r = dialogs_->requests;
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].kind, FileDialogKind::OpenFile);
  ASSERT_TRUE(r[0].filter);
  EXPECT_EQ(r[0].filter->name, "Recordings");
  EXPECT_EQ(r[0].filter->extensions, (std::vector<std::string>{"cast", "log"}));
  EXPECT_FALSE(r[1].filter);
  EXPECT_FALSE(r[2].filter);
  EXPECT_EQ(r[3].kind, FileDialogKind::SaveFile);
  EXPECT_EQ(r[3].default_name, "session.cast");
  EXPECT_EQ(r[3].filter->name, "Files");
  EXPECT_FALSE(r[4].default_name);
  EXPECT_FALSE(r[4].filter);
  EXPECT_EQ(r[5].kind, FileDialogKind::PickFolder);

  EXPECT_EQ(host_.invoke("pick_local_file", {{"extensions", "cast"}}).kind, core::Reply::Kind::ArgError);
}

TEST_F(PickersTest, ALostDialogOrNoDisplayIsAnError) {
  dialogs_->script = {"drop", "drop", "drop"};
  const std::pair<const char*, const char*> cases[] = {
      {"pick_local_file", "file dialog channel closed: "},
      {"pick_local_save_path", "save dialog channel closed: "},
      {"pick_local_dir", "folder dialog channel closed: "},
  };
  for (const auto& [command, prefix] : cases) {
    auto r = host_.invoke(command);
    ASSERT_EQ(r.kind, core::Reply::Kind::Error) << command;
    EXPECT_TRUE(r.value["detail"].get<std::string>().starts_with(prefix)) << r.value.dump();
  }
  platform::set_file_dialog_provider(nullptr);
  auto r = host_.invoke("pick_local_dir");
  ASSERT_EQ(r.kind, core::Reply::Kind::Error);
  EXPECT_TRUE(r.value["detail"].get<std::string>().starts_with("folder dialog channel closed: ")) << r.value.dump();
}

}  // namespace
}  // namespace pallex::desktop
