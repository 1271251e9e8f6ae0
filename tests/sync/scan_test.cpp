// The tree scans: a local folder, and a folder on a real sshd over SFTP, built
// alike and scanned with the same patterns; their failures; the limit; the
// progress events and a cancel while the server does not answer.
#include "tree_fixture.hpp"

#include "core/events.hpp"
#include "fixtures/tcp_relay.hpp"
#include "sftp/fake_sftp_server.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sync/scan/sync_entry.hpp"
#include "sync/scan/tree_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace pallex::sync {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPatterns = {"*.log", "!keep.log", "build/"};

// Both sides run through the same scan code, and the client pointer alone picks the side: null
// scans the local file system, a client scans over SFTP. The tests can therefore hold the two
// results against one expectation.
class TreeScanTest : public TreePair {
 protected:
  // Passing {} for the patterns switches the rule's exclusions off, which the tests on names and
  // on the limit need. The cancel flag is fresh for each call unless the caller hands one in.
  core::Result<TreeScan> scan_local(std::string root, std::vector<std::string> patterns = kPatterns,
                                    core::CancelFlag cancel = core::new_cancel_flag()) {
    return core::block_on(scan_with_exclusions(cancel, std::move(root), patterns, nullptr, std::nullopt));
  }
  // The lambda only hands back the scan's task, with root and patterns captured by reference. That
  // holds because with_sftp returns a finished result, so the scan is over before these parameters
  // go.
  core::Result<TreeScan> scan_remote(std::string root, std::vector<std::string> patterns = kPatterns) {
    return with_sftp<core::Result<TreeScan>>([&](sftp::SftpClient& c) {
      return scan_with_exclusions(core::new_cancel_flag(), root, patterns, &c, std::nullopt);
    });
  }
  // A scan that starts below the root goes to scan_sync_trees directly, since the helpers above
  // have no start to pass. The matcher is built from no patterns and is lent by reference, so it
  // has to stay alive in this frame until with_sftp returns.
  core::Result<TreeScan> scan_remote_from(std::string root, std::string start) {
    auto matcher = build_exclusion_matcher({});
    return with_sftp<core::Result<TreeScan>>([&](sftp::SftpClient& c) {
      return scan_sync_trees(ScanRequest{core::new_cancel_flag(), root, start, &c, std::nullopt}, *matcher);
    });
  }
};

// Everything a tree can hold, the same on both sides.
void build_tree(const fs::path& root) {
  make_dir(root / "a/b");
  // The 250 ns show up only in the local inventory; over SFTP the same file is expected with its
  // whole seconds and no nanoseconds.
  make_file(root / "a/f.txt", 3, kSomeTime, 250);
  // The largest fraction a second can hold: a side that rounded instead of cutting off would
  // record kSomeTime + 2, while both are expected to give kSomeTime + 1.
  make_file(root / "a/b/g", 10, kSomeTime + 1, 999'999'999);
  make_file(root / "a b", 1);
  make_file(root / "a.txt", 2);
  make_dir(root / "empty");
  make_link(root / "link", "a");  // a link to a folder: recorded, never entered
  make_fifo(root / "fifo");        // never opened
  make_file(root / "build/x");      // a folder the patterns exclude, never listed
  make_file(root / "sub/build", 4); // a file named build is no folder: kept
  make_file(root / "x.log");
  make_file(root / "keep.log", 5);
  make_file(root / "data.pallex-part");  // a partial file is always excluded
  make_file(root / "back\\slash");       // a name sync cannot carry
}

// Holds what is recorded, not everything in the tree: the excluded entries, the partial file and
// the backslash name are absent, while the link and the FIFO are present although the scan also
// lists them as skipped. The link's size of 1 is the length of its target text, "a".
Inventory expected_inventory(bool local) {
  const auto file = [&](std::uint64_t size, std::int64_t seconds, std::int64_t nanos) {
    sftp::Identity id{"file", size, std::uint64_t(seconds), std::nullopt};
    if (local) id.modified_nanos = std::uint64_t(seconds) * 1'000'000'000 + std::uint64_t(nanos);
    return id;
  };
  const auto dir = [] { return sftp::Identity{"dir", 0, std::nullopt, std::nullopt}; };
  return Inventory{{"a", dir()},
                   {"a b", file(1, kSomeTime, 0)},
                   {"a.txt", file(2, kSomeTime, 0)},
                   {"a/b", dir()},
                   {"a/b/g", file(10, kSomeTime + 1, 999'999'999)},
                   {"a/f.txt", file(3, kSomeTime, 250)},
                   {"empty", dir()},
                   {"fifo", {"other", 0, std::nullopt, std::nullopt}},
                   {"keep.log", file(5, kSomeTime, 0)},
                   {"link", {"symlink", 1, std::nullopt, std::nullopt}},
                   {"sub", dir()},
                   {"sub/build", file(4, kSomeTime, 0)}};
}

// Folder and link times are the file system's own: only their kinds and sizes are compared.
Inventory without_times_of_folders_and_links(Inventory inventory) {
  // Assigns from right to left, so both times end up empty. Every kind except "file" is cleared,
  // the FIFO's "other" included. The inventory came in by value, so the scan's own result keeps
  // its times.
  for (auto& [path, id] : inventory)
    if (id.kind != "file") id.modified = id.modified_nanos = std::nullopt;
  return inventory;
}

// A multiset rather than a set, so that an entry reported twice makes the comparison fail instead
// of merging into one. The outcome and the missing target are checked on the way, as they are the
// same for every skipped entry.
std::multiset<std::pair<std::string, std::string>> skipped_set(const std::vector<core::PathResult>& skipped) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& r : skipped) {
    EXPECT_EQ(r.outcome, core::PathOutcome::Skipped);
    EXPECT_EQ(r.target, std::nullopt);
    // A missing message turns into "?", which equals none of the expected texts, so it shows up as
    // a difference.
    out.emplace(r.path, r.message.value_or("?"));
  }
  return out;
}

TEST_F(TreeScanTest, BothSidesRecordTheSameTreeAndLeaveOutTheSameEntries) {
  build_tree(local_);
  build_tree(remote_);
  // build stands here once and build/x not at all, because an excluded folder is not entered. The
  // link and the FIFO appear both here and in the inventory.
  const std::multiset<std::pair<std::string, std::string>> skipped = {
      {"back\\slash", "unsupported file name; never synced"},
      {"build", "excluded by rule"},
      {"data.pallex-part", "excluded by rule"},
      {"fifo", "unsupported type or symbolic link; never followed"},
      {"link", "unsupported type or symbolic link; never followed"},
      {"x.log", "excluded by rule"},
  };
  // Counts the process's open descriptors. The directory iterator holds one of its own while it
  // counts, but it does so in both counts, so the difference is still only what the scan left
  // open.
  const auto open_files = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  const auto files_before = open_files();
  auto local = scan_local(local_.string());
  ASSERT_TRUE(local) << core::fmt_app_error(local.error());
  EXPECT_EQ(open_files(), files_before) << "every folder listed is closed again";
  EXPECT_EQ(without_times_of_folders_and_links(local->inventory), expected_inventory(true));
  EXPECT_EQ(skipped_set(local->skipped), skipped);

  // Trailing slashes on the remote root change nothing.
  auto remote = scan_remote(remote_.string() + "//");
  ASSERT_TRUE(remote) << core::fmt_app_error(remote.error());
  EXPECT_EQ(without_times_of_folders_and_links(remote->inventory), expected_inventory(false));
  EXPECT_EQ(skipped_set(remote->skipped), skipped);
  EXPECT_TRUE(std::is_sorted(remote->skipped.begin(), remote->skipped.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST_F(TreeScanTest, AnEmptyRootGivesAnEmptyScan) {
  auto local = scan_local(local_.string());
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->inventory.empty() && local->skipped.empty());
  auto remote = scan_remote(remote_.string());
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->inventory.empty() && remote->skipped.empty());
}

TEST_F(TreeScanTest, RootsThatAreNoRealFolderFail) {
  for (const auto& side : {local_, remote_}) {
    make_dir(side / "dir");
    make_file(side / "file");
    make_link(side / "link", "dir");
    make_fifo(side / "fifo");
  }
  // A regular file as root has a message of its own, while a link and a FIFO share the "real
  // directory" one. The table keeps them apart so that a change in the order of the root checks is
  // noticed.
  const struct {
    const char* root;
    core::AppError error;
  } cases[] = {
      {"missing", core::AppError(core::AppErrorCode::SftpSyncPathMissing, "<root>/missing")},
      {"file", core::fail("sync root must be a directory")},
      {"link", core::fail("sync root must be a real directory")},
      // "link/" would name the folder it points to: the root is taken without its slash.
      {"link/", core::fail("sync root must be a real directory")},
      {"link/.", core::fail("sync root must be a real directory")},
      {"fifo", core::fail("sync root must be a real directory")},
  };
  for (const auto& c : cases) {
    for (bool remote : {false, true}) {
      const fs::path side = remote ? remote_ : local_;
      auto expected = c.error;
      // The full path in the missing root's error is known only at run time and differs by side,
      // so the placeholder is replaced here. The other cases do not start with "<root>" and are
      // compared as they stand.
      if (expected.detail && expected.detail->starts_with("<root>")) expected.detail = (side / "missing").string();
      // Joining with fs::path does not normalize, so "link/" and "link/." reach the scan with
      // their endings intact.
      auto got = remote ? scan_remote((side / c.root).string()) : scan_local((side / c.root).string());
      ASSERT_FALSE(got) << c.root << (remote ? " remote" : " local");
      EXPECT_EQ(got.error(), expected) << c.root << (remote ? " remote" : " local");
    }
  }
}

// A name sync cannot carry leaves out that path alone, named in the skipped
// list (bytes that are not UTF-8 shown as "\xHH"), and the rest is scanned.
TEST_F(TreeScanTest, NamesSyncCannotCarryAreSkippedByNameOnEitherSide) {
  // The longest file name that is still carried. One byte more is refused for a file, while a
  // folder two bytes longer is still recorded.
  const std::string longest(sftp::kMaxCopiedNameBytes, 'n');
  for (const auto& side : {local_, remote_}) {
    // The byte 0xff occurs nowhere in valid UTF-8.
    make_file(side / "ok/bad\xff");
    // These are the first two bytes of a three-byte sequence, so the name breaks off in the middle
    // of a character.
    make_file(side / "ok/cut\xe2\x82");
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the "d" of "dir" would become part of "\xc0".
    make_dir(side / "bad\xc0" "dir/inner");
    make_file(side / "ok/ctl\x01name");  // a control byte is no reason
    make_file(side / ("ok/" + longest));
    make_file(side / ("ok/" + longest + "x"));  // its partial would not fit in a name
    make_dir(side / ("ok/" + longest + "xy"));  // a folder has no partial
  }
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    auto got = remote ? scan_remote(remote_.string(), {}) : scan_local(local_.string(), {});
    ASSERT_TRUE(got) << core::fmt_app_error(got.error());
    std::set<std::string> skipped;
    for (const auto& r : got->skipped) {
      EXPECT_EQ(r.message, "unsupported file name; never synced") << r.path;
      skipped.insert(r.path);
    }
    // The folder with the bad name is listed once and its child "inner" not at all: nothing below
    // a skipped folder is visited. Bad bytes come back as the four visible characters "\xHH", so
    // the reported path is itself valid text.
    EXPECT_EQ(skipped, (std::set<std::string>{"bad\\xc0dir", "ok/bad\\xff", "ok/cut\\xe2\\x82", "ok/" + longest + "x"}));
    std::set<std::string> paths;
    for (const auto& [path, id] : got->inventory) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{"ok", "ok/ctl\x01name", "ok/" + longest, "ok/" + longest + "xy"}));
  }
}

// A folder its side may not list is left out with everything below it, by
// name; the rest of the tree is scanned.
TEST_F(TreeScanTest, AFolderTheServerWillNotListIsLeftOutByName) {
  make_file(remote_ / "open/a");
  make_file(remote_ / "closed/b");
  hand_over();
  // The test user may not enter a folder of root's with mode 000.
  ASSERT_EQ(::lchown((remote_ / "closed").c_str(), 0, 0), 0);
  fs::permissions(remote_ / "closed", fs::perms::none);
  auto got = scan_remote(remote_.string());
  // Restored before the ASSERT that follows, which would leave the test on failure with the folder
  // still at mode 000.
  fs::permissions(remote_ / "closed", fs::perms::owner_all);
  ASSERT_TRUE(got) << core::fmt_app_error(got.error());
  // One entry stands for the whole folder; closed/b cannot be seen, so it cannot be named. The
  // folder is missing from the inventory below as well.
  ASSERT_EQ(got->skipped.size(), 1u);
  EXPECT_EQ(got->skipped[0].path, "closed");
  EXPECT_EQ(got->skipped[0].message, "permission denied; left out on both sides");
  std::vector<std::string> paths;
  for (const auto& [path, id] : got->inventory) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"open", "open/a"}));
}

TEST_F(TreeScanTest, ASubtreeScanStartsBelowTheRootAndAGoneStartIsEmpty) {
  build_tree(remote_);
  auto sub = scan_remote_from(remote_.string(), "a");
  ASSERT_TRUE(sub) << core::fmt_app_error(sub.error());
  std::vector<std::string> paths;
  for (const auto& [path, id] : sub->inventory) paths.push_back(path);
  // The start folder is itself recorded, and paths stay relative to the root, not to the start:
  // "a/b/g", not "b/g".
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/g", "a/f.txt"}));
  // Even the parent of this start is missing. That counts as an empty subtree and a success,
  // unlike a missing root, which fails with SftpSyncPathMissing.
  auto gone = scan_remote_from(remote_.string(), "gone/deeper");
  ASSERT_TRUE(gone) << core::fmt_app_error(gone.error());
  EXPECT_TRUE(gone->inventory.empty() && gone->skipped.empty());
}

TEST_F(TreeScanTest, AtMost200000EntriesAreRecorded) {
  // 400 folders "d<i>" of 499 empty files "f<j>" each, and the folders
  // themselves; in memory where the machine has a memory file system.
  std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/sync-scan-XXXXXX" : (local_ / "big-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer, and
  // tmpl holds the real path only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // Removes the tree on every way out, including the early return of a failed ASSERT; otherwise
  // 200,000 entries could stay behind in memory.
  struct Removed {
    fs::path p;
    ~Removed() { fs::remove_all(p); }
  } removed{root};
  const auto touch = [](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  // 400 folders times 499 files are 199,600, and the 400 folders bring it to exactly 200,000. That
  // number still passes; the single file added after the first scan makes 200,001 and must fail.
  for (int i = 0; i < 400; ++i) {
    const fs::path d = root / ("d" + std::to_string(i));
    fs::create_directory(d);
    for (int j = 0; j < 499; ++j) touch(d / ("f" + std::to_string(j)));
  }
  auto full = scan_local(root.string(), {});
  ASSERT_TRUE(full) << core::fmt_app_error(full.error());
  EXPECT_EQ(full->inventory.size(), 200'000u);
  touch(root / "d0/one-more");
  auto over = scan_local(root.string(), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), core::fail("directory comparison exceeds 200,000 entries; narrow the roots or exclusions"));
}

// Records "sync://progress" events with the time they came.
struct ProgressRecorder : core::EventSink {
  // Guards the list while emit appends. The test reads events without the lock, which works
  // because by then the scan has returned and the sink has been taken out.
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, core::Json>> events;
  bool emit(std::string_view name, std::string payload) override {
    if (name != "sync://progress") return true;
    std::lock_guard lock(mutex);
    events.emplace_back(Clock::now(), core::Json::parse(payload));
    return true;
  }
};

TEST_F(TreeScanTest, ProgressComesFirstAndLastAndAtMostEvery100msBetween) {
  // 300 folders with one file each give the 600 entries that the last event must report.
  for (int i = 0; i < 300; ++i) make_file(remote_ / ("d" + std::to_string(i)) / "f");
  auto sink = std::make_shared<ProgressRecorder>();
  core::set_event_sink(sink);
  auto got = with_sftp<core::Result<TreeScan>>([&](sftp::SftpClient& c) {
    return scan_with_exclusions(core::new_cancel_flag(), remote_.string(), {}, &c, ProgressSink{"op-1"});
  });
  // The sink is set globally, so it is taken out before the first ASSERT can leave the test;
  // otherwise later tests would go on reporting to it.
  core::set_event_sink(nullptr);
  ASSERT_TRUE(got);
  ASSERT_GE(sink->events.size(), 2u);
  const auto& first = sink->events.front().second;
  const auto& last = sink->events.back().second;
  EXPECT_EQ(first, core::Json::parse(R"({"phase":"scan","opId":"op-1","side":"remote","scanned":0,"path":""})"));
  EXPECT_EQ(last, core::Json::parse(R"({"phase":"scan","opId":"op-1","side":"remote","scanned":600,"path":""})"));
  // Leaves out the gaps next to the first and the last event, which may come at any moment. With
  // five events, only the gaps 1 to 2 and 2 to 3 are measured. The bound of 95 ms gives the 100 ms
  // spacing a little room for the time between sending and recording.
  for (std::size_t i = 2; i + 1 < sink->events.size(); ++i)
    EXPECT_GE(sink->events[i].first - sink->events[i - 1].first, std::chrono::milliseconds(95));
}

TEST_F(TreeScanTest, ACancelEndsAScanWhoseServerStoppedAnswering) {
  for (int i = 0; i < 50; ++i) make_file(remote_ / ("d" + std::to_string(i)) / "f");
  hand_over();
  pallex::testing::TcpRelay relay(sshd().address(), sshd().port());
  // The session runs through the relay rather than straight to sshd, so that the test can silence
  // the server in the middle of a scan.
  auto session = ssh::testing::open_test_session(sshd(), relay.address(), relay.port());
  auto cancel = core::new_cancel_flag();
  // The coroutine reaches its captures through the lambda object, so job has to outlive the task;
  // block_on finishes it while job is still in scope.
  auto job = [&]() -> core::Task<std::pair<core::Result<TreeScan>, Clock::duration>> {
    auto opening = sftp::open_sftp_session(session->id());
    auto opened = co_await std::move(opening);
    // An ASSERT cannot stand here, since it expands to a plain return, which a coroutine does not
    // allow.
    if (!opened) throw std::runtime_error("no SFTP session");
    sftp::SftpSession sftp = std::move(*opened);
    // Comes after the SFTP session is open, because opening it needs the server's answers.
    relay.blackhole();  // every request from now on stays unanswered
    // The flag has to be set from another thread, as this coroutine is suspended in the scan until
    // the cancel is seen.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel->store(true);
    });
    auto scanning = scan_with_exclusions(cancel, remote_.string(), {}, &sftp.client(), std::nullopt);
    auto scanned = co_await std::move(scanning);
    // Taken before the join and the closing, so that the time they need is not counted as part of
    // the scan.
    const auto cancelled_at = Clock::now();
    canceller.join();
    relay.cut();
    auto closing = sftp::close_sftp_session(std::move(sftp));
    (void)co_await std::move(closing);
    co_return std::make_pair(std::move(scanned), cancelled_at.time_since_epoch());
  };
  const auto started = Clock::now();
  auto [scanned, ended] = core::block_on(job());
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), core::AppError(core::AppErrorCode::SftpSyncCancelled));
  // Nothing else could end a scan whose server stopped answering: it ran until
  // the cancel came, 200 ms in.
  EXPECT_GE(Clock::time_point(ended) - started, std::chrono::milliseconds(195));
  core::block_on(ssh::close_ssh_session(session));
}

// A folder whose listing never ends fails the scan once it holds more entries
// than a whole scan may, before it is held whole; a cancel is seen between
// its replies.
TEST(RemoteTreeScan, AFolderThatListsForEverFailsAtTheLimitOrStopsAtACancel) {
  using sftp::testing::EndlessFolder;
  using sftp::testing::FakeServer;
  {
    EndlessFolder folder;
    FakeServer server(folder.script());
    auto client = server.start_client({std::chrono::seconds(5)});
    // The time limit turns a scan that never gives up on the endless folder into a failure instead
    // of a test that hangs.
    auto scanned = sftp::testing::run_within(std::chrono::seconds(60),
                                             scan_with_exclusions(core::new_cancel_flag(), "/endless", {},
                                                                  client.get(), std::nullopt));
    ASSERT_FALSE(scanned);
    EXPECT_EQ(core::fmt_app_error(scanned.error()),
              "error.fallback: directory comparison exceeds 200,000 entries; narrow the roots or exclusions");
    // Bounds how often the folder was read, which shows that the scan stopped close to the limit
    // instead of reading on and counting afterwards.
    EXPECT_LE(folder.readdirs, 2002);
  }
  {
    const auto cancel = core::new_cancel_flag();
    EndlessFolder folder;
    // The flag is set while the 20th read is being served. The bound of 22 below leaves room for
    // two more reads before the scan notices it.
    folder.on_readdir = [&cancel](int n) {
      if (n == 20) cancel->store(true);
    };
    FakeServer server(folder.script());
    auto client = server.start_client({std::chrono::seconds(5)});
    auto scanned = sftp::testing::run_within(std::chrono::seconds(60),
                                             scan_with_exclusions(cancel, "/endless", {}, client.get(), std::nullopt));
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), core::AppError(core::AppErrorCode::SftpSyncCancelled));
    EXPECT_LE(folder.readdirs, 22);
  }
}

TEST(SyncEntryPaths, RootsLoseTrailingSlashesAndPathsGetOne) {
  EXPECT_EQ(sync_root_path("/data//"), "/data");
  EXPECT_EQ(sync_root_path("/data/./"), "/data");
  // A root made of slashes alone keeps one, since an empty path would no longer name the root
  // folder.
  EXPECT_EQ(sync_root_path("//"), "/");
  // The root "/" already ends in a slash, so none is added; plain joining would give "//a/b".
  EXPECT_EQ(sync_entry_path("/", "a/b"), "/a/b");
  EXPECT_EQ(sync_entry_path("/data", "a"), "/data/a");
  // An empty relative path names the root itself and gets no trailing slash.
  EXPECT_EQ(sync_entry_path("/data", ""), "/data");
}

TEST(SyncEntryKinds, TheWholeFileTypeFieldDecides) {
  // The modes are octal, with the file type in the bits under 0170000. A reply without permissions
  // has no type to read and counts as a file.
  const struct {
    std::optional<std::uint32_t> permissions;
    const char* kind;
  } cases[] = {
      {0040755, "dir"},  {0100644, "file"}, {0120777, "symlink"}, {0010644, "other"},  // FIFO
      {0140755, "other"},                                                              // socket: 0xC000 holds 0x4000
      {0060644, "other"},                                                              // block device: 0x6000 holds 0x4000
      {0020644, "other"}, {std::nullopt, "file"},
  };
  for (const auto& c : cases) {
    sftp::FileAttributes attrs;
    attrs.permissions = c.permissions;
    attrs.size = 7;
    const auto id = remote_identity(attrs);
    EXPECT_EQ(id.kind, c.kind) << std::oct << c.permissions.value_or(0);
    // The 7 bytes the server reports are dropped for a folder and kept for the other kinds. Folder
    // sizes depend on the file system, so two equal trees would otherwise seem to differ.
    EXPECT_EQ(id.size, id.kind == std::string("dir") ? 0u : 7u);
  }
}

}  // namespace
}  // namespace pallex::sync
