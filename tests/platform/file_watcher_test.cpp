// The recursive file watcher on real folders: what each change reports, new
// and moved folders, links that are never followed, the root's own end.
#include "platform/file_watcher.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace pallex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the callback was told, for the test thread to wait on.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // watcher. In the fixture it does: the recorder is a member, while each watcher is a local of
  // the test body and goes first.
  FileWatcher::Callback callback() {
    return [this](const FileWatchNotification& n) {
      std::lock_guard lock(mutex_);
      if (const auto* event = std::get_if<FileWatchEvent>(&n)) {
        for (const auto& p : event->paths) paths_.insert(p.string());
        // A removal is entered in both sets, so saw() finds it too; only the first path of the
        // event counts as removed.
        if (event->kind == FileChangeKind::Remove) removed_.insert(event->paths.front().string());
      } else {
        errors_.push_back(std::get<FileWatchError>(n).message);
      }
      // Errors are counted as well, so a test that expects no calls also fails on an error.
      ++calls_;
      changed_.notify_all();
    };
  }
  // Waits until every path of `wanted` was reported.
  bool saw(std::initializer_list<fs::path> wanted) {
    // Paths pile up from the last clear(), so the order of reports and repeats do not matter, and
    // a path reported before the wait began counts at once. After 5 s without the full set the
    // answer is false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      for (const auto& p : wanted)
        if (!paths_.count(p.string())) return false;
      return true;
    });
  }
  bool saw_removed(const fs::path& p) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return removed_.count(p.string()) > 0; });
  }
  // Does not wait, unlike saw(): a false answer means only "not so far", so callers first wait for
  // some later change.
  bool saw_path(const fs::path& p) {
    std::lock_guard lock(mutex_);
    return paths_.count(p.string()) > 0;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Leaves errors_ as it is; only the paths, the removals and the count start afresh.
  void clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
    removed_.clear();
    calls_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> paths_, removed_;
  std::vector<std::string> errors_;
  int calls_ = 0;
};

void write_file(const fs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths are compared as text, so links in the temporary folder's own path are resolved first.
    // The root is a folder inside it, which leaves room beside it for things outside the watched
    // tree.
    root_ = fs::canonical(dir_.path()) / "root";
    fs::create_directories(root_ / "sub" / "deep");
    // Written before any watch starts, so a later report of "old" can only come from what the test
    // does to it.
    write_file(root_ / "sub" / "old");
  }
  std::unique_ptr<FileWatcher> watch() {
    auto watcher = FileWatcher::watch_recursive(root_, recorder_.callback());
    // A fatal gtest assertion needs a function returning void, so a failed start is thrown and
    // ends the test that way.
    if (!watcher) throw std::runtime_error(core::fmt_app_error(watcher.error()));
    return std::move(*watcher);
  }

  pallex::testing::TempDir dir_;
  fs::path root_;
  Recorder recorder_;
};

TEST_F(FileWatcherTest, ReportsEveryChangeInTheTreeByItsAbsolutePath) {
  auto watcher = watch();
  write_file(root_ / "new");
  write_file(root_ / "sub" / "deep" / "f");
  fs::rename(root_ / "sub" / "old", root_ / "sub" / "renamed");
  fs::remove(root_ / "new");
  // The rename has to report both names, the old one and the new one.
  EXPECT_TRUE(recorder_.saw({root_ / "new", root_ / "sub" / "deep" / "f", root_ / "sub" / "old", root_ / "sub" / "renamed"}));
  EXPECT_TRUE(recorder_.saw_removed(root_ / "new"));

  // Reading is no change.
  recorder_.clear();
  std::ifstream(root_ / "sub" / "renamed").get();
  // The temporary iterator opens and reads the folder, the counterpart of reading a file above.
  fs::directory_iterator{root_ / "sub"};
  // Nothing can be waited for when no report is expected, so a late one gets this long to turn up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder_.calls(), 0);
}

TEST_F(FileWatcherTest, NewAndMovedFoldersAreWatchedWithWhatTheyHold) {
  auto watcher = watch();
  // Made at once, faster than a watch can follow: what it holds is reported with it.
  fs::create_directories(root_ / "made" / "a" / "b");
  write_file(root_ / "made" / "a" / "b" / "early");
  EXPECT_TRUE(recorder_.saw({root_ / "made"}));
  EXPECT_TRUE(recorder_.saw({root_ / "made" / "a" / "b" / "early"}));
  // "early" may be found by looking through the new folder; "late" is written after that was
  // reported, so it shows that the innermost folder is now watched itself.
  write_file(root_ / "made" / "a" / "b" / "late");
  EXPECT_TRUE(recorder_.saw({root_ / "made" / "a" / "b" / "late"}));

  // A moved folder reports under its new name only.
  fs::rename(root_ / "sub", root_ / "moved");
  // Both names are awaited before clear(), so that the rename's own reports are not mixed with
  // those of the write that follows.
  EXPECT_TRUE(recorder_.saw({root_ / "sub", root_ / "moved"}));
  recorder_.clear();
  write_file(root_ / "moved" / "deep" / "g");
  EXPECT_TRUE(recorder_.saw({root_ / "moved" / "deep" / "g"}));
  EXPECT_FALSE(recorder_.saw_path(root_ / "sub" / "deep" / "g"));

  // A folder moved in from outside is watched too.
  fs::create_directories(dir_ / "outside" / "in");
  fs::rename(dir_ / "outside", root_ / "came");
  // "in" was made before the move, outside the tree, yet it must be reported along with the folder
  // that carried it in.
  EXPECT_TRUE(recorder_.saw({root_ / "came", root_ / "came" / "in"}));
  write_file(root_ / "came" / "in" / "h");
  EXPECT_TRUE(recorder_.saw({root_ / "came" / "in" / "h"}));
}

TEST_F(FileWatcherTest, LinksAreNeverFollowed) {
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "link");
  auto watcher = watch();
  write_file(dir_ / "elsewhere" / "f");
  // Written after the file behind the link, so the check for absence starts only once the watcher
  // has reported a later change.
  write_file(root_ / "marker");
  ASSERT_TRUE(recorder_.saw({root_ / "marker"}));
  EXPECT_FALSE(recorder_.saw_path(root_ / "link" / "f"));

  // A link is no root.
  EXPECT_FALSE(FileWatcher::watch_recursive(root_ / "link", recorder_.callback()));
  // A regular file and a missing path are refused as roots too, by an error result and not by a
  // watcher that stays silent.
  EXPECT_FALSE(FileWatcher::watch_recursive(root_ / "marker", recorder_.callback()));
  EXPECT_FALSE(FileWatcher::watch_recursive(root_ / "missing", recorder_.callback()));
}

TEST_F(FileWatcherTest, TheRootsOwnEndIsReportedOnTheRoot) {
  auto watcher = watch();
  fs::rename(root_, dir_ / "gone");
  // The report carries the path the root had when the watch began, although nothing is there any
  // more.
  EXPECT_TRUE(recorder_.saw({root_}));
}

TEST_F(FileWatcherTest, NoCallbackRunsOnceItIsDropped) {
  auto watcher = watch();
  write_file(root_ / "before");
  // Shows that the watcher was reporting before the drop; otherwise the silence afterwards would
  // prove nothing.
  ASSERT_TRUE(recorder_.saw({root_ / "before"}));
  // Dropped before clear(): in the other order a callback still running could raise the count
  // after it was set to zero.
  watcher.reset();
  recorder_.clear();
  write_file(root_ / "after");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder_.calls(), 0);
}

}  // namespace
}  // namespace pallex::platform
