// A rule's local watcher on a real folder: which relative paths it collects
// between two takes, and every way the set is dropped for a full scan.
#include "support/temp_dir.hpp"
#include "sync/watch/local_watcher.hpp"
#include "sync/watch/watch_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pallex::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::set<std::string>;

void write_file(const fs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

class LocalWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "root";
    fs::create_directories(root_ / "sub");
    auto watcher = create_local_watcher(root_);
    ASSERT_TRUE(watcher) << core::fmt_app_error(watcher.error());
    watcher_.emplace(std::move(*watcher));
  }

  LocalWatchShared& shared() { return *watcher_->shared; }

  // Takes the set once every change made before the call has reached it:
  // the changes come in one queue in order, so once a folder made now is in
  // the set (or the set is gone), all earlier ones are. The folder itself is
  // left out of what is returned. `folder` is where the watched tree is now.
  std::optional<LocalWatchChanges> take_settled(const fs::path& folder = {}) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    fs::create_directory((folder.empty() ? root_ : folder) / marker);
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard lock(shared().mutex);
        const auto& changes = shared().changes;
        if (!changes || changes->dirty.count(marker) || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    auto taken = take_local_changes(shared());
    if (taken) taken->dirty.erase(marker);
    return taken;
  }

  void notify(std::vector<fs::path> paths) {
    on_local_watch_event(root_, shared(), platform::FileWatchEvent{platform::FileChangeKind::Modify, std::move(paths)});
  }

  pallex::testing::TempDir dir_;
  fs::path root_;
  std::optional<LocalWatcher> watcher_;
  int markers_ = 0;
};

TEST_F(LocalWatch, CollectsRelativePathsOnceEach) {
  EXPECT_EQ(watcher_->root, root_);
  write_file(root_ / "a");
  write_file(root_ / "a", "again");
  write_file(root_ / "sub" / "b");
  auto changes = take_settled();
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->dirty, (Paths{"a", "sub/b"}));

  // Taking leaves an empty set; reading changes nothing.
  std::ifstream(root_ / "a").get();
  auto none = take_settled();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
}

TEST_F(LocalWatch, NamesSyncCannotCarryAreSetApartAndRefusedOnesDropped) {
  write_file(root_ / "a\\b");
  write_file(root_ / "sub" / "bad\xff");
  fs::create_directory(root_ / "dir\\x");
  write_file(root_ / "dir\\x" / "inside");
  auto changes = take_settled();
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->dirty, Paths{});
  EXPECT_EQ(changes->unsupported, (Paths{"a\\b", "dir\\x", "sub/bad\\xff"}));

  // No path with an empty, "." or ".." name, and none outside the root, ever counts.
  notify({root_ / ".." / "escape", root_.string() + "//x", root_ / "." / "y", dir_ / "root2" / "z", dir_.path(),
          fs::path(root_.string() + "x")});
  auto refused = take_local_changes(shared());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->size(), 0u);
}

TEST_F(LocalWatch, TheRootItselfDropsTheSet) {
  fs::rename(root_, dir_ / "away");
  EXPECT_FALSE(take_settled(dir_ / "away"));
  // Once dropped, nothing brings it back before a new watcher.
  notify({root_ / "a"});
  EXPECT_FALSE(take_local_changes(shared()));
}

TEST_F(LocalWatch, MoreThanTheLimitDropsTheSet) {
  for (std::size_t i = 0; i < kLocalDirtyMaxPaths; ++i) notify({root_ / std::to_string(i)});
  {
    std::lock_guard lock(shared().mutex);
    ASSERT_TRUE(shared().changes);
    EXPECT_EQ(shared().changes->size(), kLocalDirtyMaxPaths);
  }
  write_file(root_ / "one-more");
  EXPECT_FALSE(take_settled());
}

TEST_F(LocalWatch, AWatcherErrorOrAnEventWithoutPathsDropsTheSet) {
  on_local_watch_event(root_, shared(), platform::FileWatchError{"the event queue overflowed"});
  EXPECT_FALSE(take_local_changes(shared()));
  {
    std::lock_guard lock(shared().mutex);
    shared().changes.emplace();
  }
  notify({});
  EXPECT_FALSE(take_local_changes(shared()));
}

TEST_F(LocalWatch, OwnWritesJoinTheSetUntilItWouldOverflow) {
  notify({root_ / "foreign"});
  add_local_own_writes(shared(), {"x", "y/z"});
  auto changes = take_local_changes(shared());
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->dirty, (Paths{"foreign", "x", "y/z"}));

  notify({root_ / "foreign"});
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kLocalDirtyMaxPaths; ++i) many.push_back("w" + std::to_string(i));
  add_local_own_writes(shared(), many);
  EXPECT_FALSE(take_local_changes(shared()));
}

TEST(LocalWatcherCreation, FailsWhenTheRootCannotBeWatched) {
  pallex::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(create_local_watcher(dir / "file"));
  EXPECT_FALSE(create_local_watcher(dir / "missing"));
}

}  // namespace
}  // namespace pallex::sync
