// The folder-creation and delete jobs: their event sequences, stop requests,
// two jobs under one opId, and a folder swapped for a link while deleting.

#include "desktop/fs_jobs.hpp"
#include "desktop/fs_tree.hpp"
#include "desktop/limits.hpp"
#include "support/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::TempDir;
using testing::write_file;

// Records a job's events; `on_event` may act on each one (cancel, change the tree).
struct Recorder {
  // Guards `events`, so the job's callback and take() may run on different threads.
  std::mutex mutex;
  std::vector<Json> events;
  // Set this before the job starts, because fn() reads it without taking the lock. When it is
  // empty, events are only recorded.
  std::function<void(const FsProgress&)> on_event;

  // The returned callback captures `this`, so the recorder must outlive the job that holds it.
  ProgressFn fn() {
    return [this](const FsProgress& p) {
      {
        std::lock_guard lock(mutex);
        events.push_back(p.to_json());
      }
      // Runs after the lock is released, so a handler may block or call take() without deadlocking
      // on the mutex. The event it reacts to is already recorded by then.
      if (on_event) on_event(p);
    };
  }
  // Copies the events and leaves them in place, so a second call returns the same ones again.
  std::vector<Json> take() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Builds the JSON a progress event is compared with. Json equality is exact, so `done` is left out
// when false: an extra "done": false would make the two objects differ.
Json ev(std::uint64_t completed, std::uint64_t total, const std::string& path, const char* stage, bool done = false) {
  Json j = {{"completed", completed}, {"total", total}, {"currentPath", path}, {"stage", stage}};
  if (done) j["done"] = true;
  return j;
}

// Blocks the calling thread until the job has its result, which keeps `rec` alive for as long as
// the callback needs it.
core::Result<void> run(FsJobKind kind, const std::string& op_id, const std::string& path, Recorder& rec) {
  return core::block_on(run_fs_job(kind, op_id, path, rec.fn()));
}

class FsJobs : public ::testing::Test {
 protected:
  // A zero interval switches coalescing off, so the tests can compare whole event sequences and
  // act at an exact count.
  void SetUp() override { desktop_timing().progress_interval = std::chrono::milliseconds(0); }
  // The timing settings are shared by the whole process; without this reset a changed interval
  // would leak into later tests.
  void TearDown() override { desktop_timing() = DesktopTiming{}; }
  TempDir d;
};

TEST_F(FsJobs, MkdirCreatesTheMissingChainOutermostFirst) {
  fs::create_directory(d / "a");
  const auto a = (d / "a").string();
  struct Case {
    std::string path;
    std::vector<Json> events;
  };
  // In the first case `a` exists already, so the total is 0 and no working event is sent. In the
  // second, `b` and `c` are missing, so the total is 2. The scanning, opening and finalizing
  // events repeat the path as it was given, trailing slash included, while each item's event names
  // the created folder without it.
  for (const Case& c : {Case{a, {ev(0, 0, a, "scanning"), ev(0, 0, a, "finalizing", true)}},
                        Case{a + "/b/c/", {ev(0, 0, a + "/b/c/", "scanning"), ev(0, 2, a + "/b/c/", "working"),
                                           ev(1, 2, a + "/b", "working"), ev(2, 2, a + "/b/c", "working"),
                                           ev(2, 2, a + "/b/c/", "finalizing", true)}}}) {
    Recorder rec;
    EXPECT_TRUE(run(FsJobKind::Mkdir, "op", c.path, rec)) << c.path;
    EXPECT_EQ(rec.take(), c.events) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(a + "/b/c"));
}

// `file` is a regular file, so both `x` and `y` count as missing and the total is 2. The first
// mkdir fails, which leaves completed at 0 and gives three events: scanning, working 0/2 and a
// finalizing one that carries the error.
TEST_F(FsJobs, MkdirBelowAFileFailsWithTheFiguresReached) {
  write_file(d / "a" / "file", "x");
  const auto path = (d / "a" / "file" / "x" / "y").string();
  Recorder rec;
  auto r = run(FsJobKind::Mkdir, "op", path, rec);
  ASSERT_FALSE(r);
  // The message names the folder whose creation failed, `file/x`, and not the longer path that was
  // asked for.
  const auto text = "mkdir " + (d / "a" / "file" / "x").string() + " failed: Not a directory (os error 20)";
  EXPECT_EQ(r.error().detail, text);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], ev(0, 2, path, "working"));
  EXPECT_EQ(events[2], Json({{"completed", 0}, {"total", 2}, {"currentPath", path}, {"stage", "finalizing"},
                             {"done", true}, {"error", "error.fallback: " + text}}));
}

TEST_F(FsJobs, DeleteRemovesFilesFirstThenFoldersDeepestFirst) {
  const auto root = (d / "t").string();
  write_file(d / "t" / "one", "1");
  write_file(d / "t" / "two", "2");
  write_file(d / "t" / "sub" / "three", "3");
  write_file(d / "outside" / "keep", "k");
  // Both links, this one to a folder and the dangling one below, count as one item each and are
  // unlinked themselves. Together with three files and two folders they make the total of 7.
  fs::create_directory_symlink(d / "outside", d / "t" / "sub" / "link");
  fs::create_symlink(d / "gone", d / "t" / "dangling");

  Recorder rec;
  ASSERT_TRUE(run(FsJobKind::Delete, "op", root, rec));
  const auto events = rec.take();
  ASSERT_EQ(events.size(), 10u);  // scanning, working 0/7, seven items, finalizing
  EXPECT_EQ(events[0], ev(0, 0, root, "scanning"));
  EXPECT_EQ(events[1], ev(0, 7, root, "working"));
  std::vector<std::string> order;
  // events[2] reports completed 1 and events[8] reports 7, hence i - 1. The first five paths are
  // not checked, because directory listing order is unspecified; only the places of the two
  // folders, `sub` and then the root, are fixed.
  for (std::size_t i = 2; i < 9; ++i) {
    EXPECT_EQ(events[i]["completed"], i - 1);
    order.push_back(events[i]["currentPath"]);
  }
  EXPECT_EQ(order[5], root + "/sub");
  EXPECT_EQ(order[6], root);
  EXPECT_EQ(events[9], ev(7, 7, root, "finalizing", true));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(testing::read_file(d / "outside" / "keep"), "k");
}

// The second run finds nothing at the path and still succeeds, with a total of 0 and no item
// event, so deleting twice is not an error.
TEST_F(FsJobs, DeleteOfOneFileOrOfNothing) {
  write_file(d / "f", "x");
  const auto f = (d / "f").string();
  Recorder rec;
  ASSERT_TRUE(run(FsJobKind::Delete, "op", f, rec));
  EXPECT_EQ(rec.take(), (std::vector<Json>{ev(0, 0, f, "scanning"), ev(0, 1, f, "working"), ev(1, 1, f, "working"),
                                           ev(1, 1, f, "finalizing", true)}));
  Recorder again;
  ASSERT_TRUE(run(FsJobKind::Delete, "op", f, again));
  EXPECT_EQ(again.take(), (std::vector<Json>{ev(0, 0, f, "scanning"), ev(0, 0, f, "working"),
                                             ev(0, 0, f, "finalizing", true)}));
}

TEST_F(FsJobs, ALinkNamedWithATrailingSlashOrDotIsRemovedAsALink) {
  write_file(d / "outside" / "keep", "k");
  const auto link = (d / "link").string();
  // Path lookup normally follows a link that has a trailing slash or dot, so the job has to act on
  // the link's own name. A total of 1 shows that it did: the target folder and its file would
  // count as 2. Each round makes the link anew, which would throw if the round before had left it
  // behind.
  for (const char* suffix : {"/", "/.", "//", "/./"}) {
    fs::create_directory_symlink(d / "outside", link);
    Recorder rec;
    ASSERT_TRUE(run(FsJobKind::Delete, "op", link + suffix, rec)) << suffix;
    EXPECT_EQ(rec.take().back(), ev(1, 1, link + suffix, "finalizing", true)) << suffix;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << suffix;
    EXPECT_EQ(testing::read_file(d / "outside" / "keep"), "k") << suffix;
  }
}

TEST_F(FsJobs, AStopRequestEndsTheJobBeforeTheNextItem) {
  for (int i = 0; i < 5; ++i) write_file(d / "t" / ("f" + std::to_string(i)), "x");
  const auto root = (d / "t").string();
  Recorder rec;
  // Cancelling from inside the callback puts the stop at an exact point, after the second item and
  // before the third. Five files and their folder give a total of 6, and 5 - 2 = 3 files must
  // remain.
  rec.on_event = [](const FsProgress& p) {
    if (p.stage == "working" && p.completed == 2) core::cancel_fs_operation("stop-me");
  };
  auto r = run(FsJobKind::Delete, "stop-me", root, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "cancelled");
  const auto events = rec.take();
  EXPECT_EQ(events.back(), Json({{"completed", 2}, {"total", 6}, {"currentPath", root}, {"stage", "finalizing"},
                                 {"done", true}, {"cancelled", true}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 3);
  // The job removed its registration: a later cancel reaches nothing.
  EXPECT_FALSE(core::fs_operation_registry().get("stop-me"));
}

TEST_F(FsJobs, ASecondJobUnderTheSameIdStaysCancellable) {
  write_file(d / "a" / "x", "x");
  write_file(d / "b" / "x", "x");
  // The promises force one order: the first job registers and waits, the second registers and
  // releases it, the first finishes, the cancel is sent, and only then does the second go on. This
  // shows that the first job, when it ends, does not take the second one's registration with it.
  std::promise<void> first_registered, second_registered, first_done;
  auto first_done_f = first_done.get_future().share();
  Recorder first, second;
  first.on_event = [&, f = second_registered.get_future().share()](const FsProgress& p) {
    if (p.stage != "scanning") return;
    // A promise can be set only once, so this relies on one scanning event per job.
    first_registered.set_value();
    f.wait();
  };
  second.on_event = [&](const FsProgress& p) {
    if (p.stage == "scanning") {
      second_registered.set_value();
      first_done_f.wait();
    }
  };
  auto a = std::async(std::launch::async, [&] { return run(FsJobKind::Delete, "same", (d / "a").string(), first); });
  first_registered.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return run(FsJobKind::Delete, "same", (d / "b").string(), second); });
  EXPECT_TRUE(a.get());
  // The second job is still held in its scanning event here, so it must notice the stop before it
  // deletes anything.
  core::cancel_fs_operation("same");
  first_done.set_value();
  auto rb = b.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().detail, "cancelled");
  EXPECT_TRUE(fs::exists(d / "b" / "x"));
}

TEST_F(FsJobs, AFolderSwappedForALinkMidDeleteIsNotFollowed) {
  // Two folders, each swapped for a link to a folder outside once the scan is
  // done: the one scanned last is still open, but the other must be opened
  // again, and that open must not go through the link.
  for (const char* name : {"a", "b"}) {
    write_file(d / "t" / name / "victim", "v");
    write_file(d / (std::string("outside-") + name) / "victim", "keep");
  }
  const auto root = (d / "t").string();
  Recorder rec;
  // The first working event, with completed 0, comes after the scan and before any removal, so the
  // swap falls exactly between the two.
  rec.on_event = [&](const FsProgress& p) {
    if (p.stage == "working" && p.completed == 0) {
      for (const std::string name : {"a", "b"}) {
        fs::rename(d / "t" / name, d / ("moved-" + name));
        fs::create_directory_symlink(d / ("outside-" + name), d / "t" / name);
      }
    }
  };
  auto r = run(FsJobKind::Delete, "op", root, rec);
  // Neither link is followed nor removed as if it were the folder.
  ASSERT_FALSE(r);
  // Which folder is opened again depends on the listing order, so either name may appear in the
  // error.
  EXPECT_THAT(r.error().detail.value_or(""),
              ::testing::AnyOf("unlink " + root + "/a/victim failed: Not a directory (os error 20)",
                               "unlink " + root + "/b/victim failed: Not a directory (os error 20)"));
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(testing::read_file(d / (std::string("outside-") + name) / "victim"), "keep") << name;
    EXPECT_TRUE(fs::is_symlink(d / "t" / name)) << name;
  }
}

// The 60-second interval is meant to outlast the whole job, so the item events in between are held
// back. What remains is scanning, working 0/301, working 301/301 and finalizing, where 301 is 300
// files plus their folder.
TEST_F(FsJobs, ProgressIsCoalescedButTheLastItemIsAlwaysSent) {
  desktop_timing().progress_interval = std::chrono::milliseconds(60000);
  for (int i = 0; i < 300; ++i) write_file(d / "t" / ("f" + std::to_string(i)), "x");
  Recorder rec;
  ASSERT_TRUE(run(FsJobKind::Delete, "op", (d / "t").string(), rec));
  const auto events = rec.take();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["completed"], 0);
  EXPECT_EQ(events[2]["completed"], 301);
  EXPECT_EQ(events[2]["total"], 301);
}

// This test runs without the fixture, so the default progress interval applies and only the last
// event is checked, not the full sequence.
TEST(FsJobCommands, EventsGoOutUnderTheOpIdAndTheReplyCarriesTheFailure) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "t" / "f", "x");
  EXPECT_EQ(host.ok("fs_delete_with_progress", {{"opId", "job-1"}, {"path", (d / "t").string()}}), Json(nullptr));
  auto last = host.events_named("fs-progress://job-1");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().payload["done"], true);
  EXPECT_FALSE(fs::exists(d / "t"));

  write_file(d / "file", "x");
  const auto r = host.invoke("fs_mkdir_with_progress", {{"opId", "job-2"}, {"path", (d / "file" / "x").string()}});
  ASSERT_EQ(r.kind, core::Reply::Kind::Error);
  EXPECT_EQ(r.value["detail"], "mkdir " + (d / "file" / "x").string() + " failed: Not a directory (os error 20)");
  // Without an opId the call is refused as an argument error, which is a different reply kind from
  // a job that ran and failed.
  EXPECT_EQ(host.invoke("fs_delete_with_progress", {{"path", "x"}}).kind, core::Reply::Kind::ArgError);
}

}  // namespace
}  // namespace pallex::desktop
