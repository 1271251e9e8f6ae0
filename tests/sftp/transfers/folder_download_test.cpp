// Folder downloads through the whole queue against a real sshd: a tree of
// folders and files (names with blanks, non-ASCII letters and a leading dot, a
// few larger files, an empty folder, a link, a stray partial) arrives byte for
// byte; the conflict round answered through sftp_download_dir_set_conflicts;
// a pause in the middle and a resume that moves no committed file again; 16
// files at once on a server of 10 sessions; the folders' times with preserveModified.
#include "queue_fixture.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "support/files.hpp"

#include <sys/time.h>

#include <map>

namespace pallex::sftp::testing {
namespace {

using pallex::testing::read_file;

// Every regular file under `root` by its path relative to it, with its bytes.
std::map<std::string, std::string> tree_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  // is_regular_file() looks through a link at its target, hence the extra is_symlink() test.
  // Partials are regular files and do get in, so comparing two trees also finds a partial left
  // behind; empty folders do not appear and need a check of their own.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
  return out;
}

// Every file by path relative to `root`, with its inode (a file replaced gets a new one).
std::map<std::string, ino_t> tree_inodes(const fs::path& root) {
  std::map<std::string, ino_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat looks at the entry itself, so a link is left out instead of being listed with its
    // target's inode. Partials are listed too, and callers filter them by name.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[fs::relative(it->path(), root).string()] = st.st_ino;
  }
  return out;
}

// The served tree lies on the same machine, so the tests build the source, change it and compare
// it with the copy through plain file calls, while the download itself goes over SSH.
class FolderDownload : public TransferQueueOverSsh {
 protected:
  // A remote tree under "tree": `folders` folders of `per_folder` small files
  // (some empty), odd names, and `big` files of `big_size` bytes.
  fs::path make_tree(int folders, int per_folder, int big, std::size_t big_size) {
    const fs::path root = remote_dir_ / "tree";
    // Goes up by one per small file, so neighbouring files differ in content and bytes written
    // under the wrong name show up in a comparison.
    unsigned seed = 100;
    auto put = [&](const fs::path& p, const std::string& bytes) {
      fs::create_directories(p.parent_path());
      write_file(p, bytes);
    };
    for (int d = 0; d < folders; ++d) {
      // The folder names take turns by number: 0, 3, 6 give "folder 0", "folder 3", "folder 6"; 1
      // gives "dossier-é-1"; 2 gives ".dot2". Tests that address "folder 0" rely on this.
      const fs::path dir = root / (d % 3 == 0 ? "folder " + std::to_string(d) : d % 3 == 1 ? "dossier-é-" + std::to_string(d) : ".dot" + std::to_string(d));
      for (int f = 0; f < per_folder; ++f) {
        const std::string name = f == 0 ? ".hidden" : f == 1 ? "with space.txt" : f == 2 ? "ünïcødé ✓.dat" : "f" + std::to_string(f);
        // File 3 of a folder is empty; the others have 100 to 9099 bytes. The first file has seed
        // 100, so 100 + 3700 % 9000 = 3800 bytes. "f4" is the first plainly named file with
        // content, which is why tests pick it; it exists when per_folder is at least 5.
        put(dir / name, random_bytes(f == 3 ? 0 : 100 + (seed * 37) % 9000, seed));
        ++seed;
      }
    }
    for (int b = 0; b < big; ++b) put(root / "deep" / "er" / ("big " + std::to_string(b) + ".bin"), random_bytes(big_size, 900 + b));
    fs::create_directories(root / "empty folder");
    // Ownership is handed over after everything is in place, so the walk catches the folders as
    // well as the files. The walk does not visit `root` itself, which therefore gets its own call
    // after it.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      give_to_test_user(it->path());
    give_to_test_user(root);
    return root;
  }

  std::string download_dir(const fs::path& from, const fs::path& to, Json extra = Json::object()) {
    Json args = {{"remoteDir", from.string()}, {"localDir", to.string()}};
    // Merged last, so a test can override the two paths as well as add options such as the
    // concurrency.
    args.update(extra);
    return start("sftp_download_dir", std::move(args));
  }

  // The progress events of a transfer, in order.
  std::vector<Json> progress_of(const std::string& id) {
    std::vector<Json> out;
    for (auto& e : host_.events())
      if (e.name == transfer_event_name(id)) out.push_back(e.payload);
    return out;
  }
};

// The tree has 12 × 8 small files and 2 larger ones, whose size of 3 MiB + 17 bytes is no round
// multiple of a block, so a mistake in the last short piece would show.
TEST_F(FolderDownload, ATreeArrivesByteForByteWithoutPartialsLinksOrStrayNames) {
  const fs::path root = make_tree(12, 8, 2, 3 * 1024 * 1024 + 17);
  // The name has the form of a partial, so the download must leave it out although it is an
  // ordinary readable file on the server.
  write_file(root / "folder 0" / "left.abc.pallex-part", "a partial of some other transfer");
  give_to_test_user(root / "folder 0" / "left.abc.pallex-part");
  fs::create_symlink("/etc/passwd", root / "folder 0" / "a link");
  ::chmod((root / "folder 0" / ".hidden").c_str(), 0600);
  ::chmod((root / "folder 0" / "f4").c_str(), 0755);
  ::umask(022);
  // The umask set just before fixes which permission bits new files can get, so the mode checks
  // below do not depend on the environment the test runs in.
  const fs::path target = local_dir_ / "copy";
  const std::string id = download_dir(root, target, {{"concurrency", 6}});
  const Json end = ending(id, std::chrono::seconds(120));
  EXPECT_EQ(end["done"], true) << end;
  stopped(id);

  auto expected = tree_files(root);
  // The stray partial is a regular file and so was listed; the link was not, and needs no erasing.
  expected.erase("folder 0/left.abc.pallex-part");
  EXPECT_EQ(tree_files(target), expected);
  EXPECT_TRUE(fs::is_directory(target / "empty folder"));
  EXPECT_EQ(mode_of(target / "folder 0" / ".hidden"), 0600u) << "never open to more people than its source";
  // The execute bits of the source do not simply carry over: the expected mode is the source's,
  // cut down to what a new file may have.
  EXPECT_EQ(mode_of(target / "folder 0" / "f4"), 0755u & platform::new_file_mode());
  EXPECT_FALSE(fs::exists(target / "folder 0" / "a link")) << "a link is not followed";
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_FALSE(is_partial_name(it->path().filename().string())) << it->path();

  const Json results = host_.ok("transfer_results", {{"transferId", id}});
  // Files that arrived leave no entry here, and neither does the stray partial; the link is the
  // one thing reported.
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0]["outcome"], "skipped");
  EXPECT_EQ(results[0]["message"], "symbolic links are not followed");
  EXPECT_EQ(lookup_transfer(id)->skipped_symlinks.load(), 1u);

  // The stages come in order, and the counts add up.
  const auto events = progress_of(id);
  // Repeats in a row are folded into one, while a stage entered again later would be listed twice
  // and fail the comparison. The target did not exist, so no conflict stage may appear between
  // these three.
  std::vector<std::string> stages;
  for (const auto& e : events)
    if (e.contains("stage") && (stages.empty() || stages.back() != e["stage"])) stages.push_back(e["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"scanning", "preparing", "transferring"}));
  // Summed over `expected`, so the link and the stray partial must be missing from the reported
  // total as well as from the copy.
  std::uint64_t bytes = 0;
  for (const auto& [path, content] : expected) bytes += content.size();
  EXPECT_EQ(end["transferred"], bytes);
  EXPECT_EQ(end["total"], bytes);
}

// Four remote files meet three local ones of the same name: one is skipped, one renamed, one
// overwritten, and the fourth has no counterpart. Afterwards the same transfer is run again with a
// changed decision.
TEST_F(FolderDownload, TheConflictRoundIsAnsweredThroughSetConflictsAndARestartDoesNotAskAgain) {
  const fs::path root = remote_dir_ / "tree";
  fs::create_directories(root / "sub");
  put_remote("tree/keep.txt", "new keep");
  put_remote("tree/sub/moved.txt", "new moved");
  put_remote("tree/over.txt", "new over");
  put_remote("tree/fresh.txt", "fresh");
  give_to_test_user(root);
  give_to_test_user(root / "sub");
  const fs::path target = local_dir_ / "copy";
  fs::create_directories(target / "sub");
  write_file(target / "keep.txt", "old keep");
  write_file(target / "sub" / "moved.txt", "old moved");
  // Takes the first free name a rename would try, so the renamed file has to end up as "moved
  // (2).txt".
  write_file(target / "sub" / "moved (1).txt", "taken");
  write_file(target / "over.txt", "old over, longer");

  EXPECT_EQ(refusal("sftp_download_dir_set_conflicts", {{"transferId", "nope"}, {"decisions", Json::object()}}),
            "transfer not found: nope");
  const std::string id = download_dir(root, target);
  // The run stops at this question until decisions arrive; the test waits for it before answering,
  // so that the event's content can be checked first.
  const auto asked = host_.wait_event([&](const pallex::testing::RecordedEvent& e) {
    return e.name == transfer_event_name(id) && e.payload.contains("needsConflicts");
  });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->payload["stage"], "awaiting-conflicts");
  std::map<std::string, std::uint64_t> candidates;
  for (const auto& c : asked->payload["needsConflicts"]) candidates[c["remotePath"]] = c["existingSize"];
  // The sizes are those of the local files: "old over, longer" has 16 characters, while the remote
  // "new over" has 8. "fresh.txt" has no local counterpart and "moved (1).txt" no remote one, so
  // neither is asked about.
  EXPECT_EQ(candidates, (std::map<std::string, std::uint64_t>{{(root / "keep.txt").string(), 8},
                                                              {(root / "sub/moved.txt").string(), 9},
                                                              {(root / "over.txt").string(), 16}}));
  // Decisions are keyed by the full remote path, as in the question. The rename names the occupied
  // local path itself, leaving it to the download to find a free name next to it.
  const Json decisions = {{(root / "keep.txt").string(), {{"action", "skip"}}},
                          {(root / "sub/moved.txt").string(),
                           {{"action", "rename"}, {"localPath", (target / "sub" / "moved.txt").string()}}},
                          {(root / "over.txt").string(), {{"action", "overwrite"}}}};
  host_.ok("sftp_download_dir_set_conflicts", {{"transferId", id}, {"decisions", decisions}});
  EXPECT_EQ(ending(id)["done"], true);
  stopped(id);
  // The skipped file counts among the folder's files, as a tree upload counts it.
  Json summary;
  for (const Json& s : host_.ok("transfers_snapshot", Json::object()))
    if (s["id"] == id) summary = s;
  // Four files: one skipped, one renamed, one overwritten and one new. All four count as
  // completed, and the byte counts must agree despite the skip, so the progress ends full.
  EXPECT_EQ(summary["totalFiles"], 4) << summary;
  EXPECT_EQ(summary["completedFiles"], 4) << summary;
  EXPECT_EQ(summary["transferred"], summary["total"]) << summary;

  EXPECT_EQ(read_file(target / "keep.txt"), "old keep");
  EXPECT_EQ(read_file(target / "sub" / "moved.txt"), "old moved");
  EXPECT_EQ(read_file(target / "sub" / "moved (1).txt"), "taken");
  EXPECT_EQ(read_file(target / "sub" / "moved (2).txt"), "new moved") << "the rename settles on a free name";
  EXPECT_EQ(read_file(target / "over.txt"), "new over");
  EXPECT_EQ(read_file(target / "fresh.txt"), "fresh");
  const Json results = host_.ok("transfer_results", {{"transferId", id}});
  // A decision that led to a file being written leaves no entry; the skip is the one result.
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0]["path"], (root / "keep.txt").string());
  EXPECT_EQ(results[0]["outcome"], "skipped");
  EXPECT_EQ(results[0]["message"], "conflict decision");

  // The decisions stay with the transfer: set on a finished one, a new run uses them without asking.
  put_remote("tree/over.txt", "newer over");
  // Names keep.txt alone, and turns its skip into an overwrite. The other files that exist on both
  // sides are not mentioned, and the new run still must not stop to ask about them.
  host_.ok("sftp_download_dir_set_conflicts",
           {{"transferId", id}, {"decisions", {{(root / "keep.txt").string(), {{"action", "overwrite"}}}}}});
  // Taken before the retry and compared after it: an unchanged value shows that the run did not
  // put another question.
  const std::uint64_t questions = lookup_transfer(id)->conflict_request.load();
  host_.ok("transfer_retry", {{"transferId", id}});
  EXPECT_EQ(ending(id)["done"], true);
  stopped(id);
  EXPECT_EQ(lookup_transfer(id)->conflict_request.load(), questions) << "no second question";
  EXPECT_EQ(read_file(target / "keep.txt"), "new keep");
  EXPECT_EQ(read_file(target / "over.txt"), "newer over") << "a changed source is fetched again";
}

TEST_F(FolderDownload, ALinkPlantedInTheLocalFolderLetsNothingOutOfIt) {
  const fs::path root = remote_dir_ / "tree";
  fs::create_directories(root / "sub" / "deeper");
  put_remote("tree/top.txt", "top");
  put_remote("tree/sub/inner.txt", "inner");
  put_remote("tree/sub/deeper/x.txt", "x");
  give_to_test_user(root);
  give_to_test_user(root / "sub");
  give_to_test_user(root / "sub" / "deeper");
  const fs::path target = local_dir_ / "copy", outside = local_dir_ / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  // The error is searched in its JSON text, so the check holds whatever shape the error value has.
  // The target's path is part of the text looked for, which ties the refusal to this folder.
  const auto leaves = [&](const Json& end) {
    return end.value("error", Json()).dump().find("leaves the folder " + target.string()) != std::string::npos;
  };

  // A link there before the start: the scan refuses the folder behind it.
  fs::create_directory_symlink(outside, target / "sub");
  std::string id = download_dir(root, target);
  Json end = ending(id);
  stopped(id);
  EXPECT_TRUE(leaves(end)) << end;
  EXPECT_TRUE(fs::is_empty(outside));

  // A link put in a folder's place while the conflict question waits: the file behind it is never written.
  fs::remove(target / "sub");
  fs::create_directories(target / "sub");
  // Gives the scan a conflict to ask about. The question is what holds the run between its scan
  // and its transfers, and so opens the moment in which the folder can be swapped.
  write_file(target / "top.txt", "old top");
  id = download_dir(root, target);
  ASSERT_TRUE(host_.wait_event([&](const pallex::testing::RecordedEvent& e) {
    return e.name == transfer_event_name(id) && e.payload.contains("needsConflicts");
  }));
  // The scan has already found a real folder here, so a check made during the scan alone would not
  // notice the link; the path has to be checked again when the files are written.
  fs::remove_all(target / "sub");
  fs::create_directory_symlink(outside, target / "sub");
  host_.ok("sftp_download_dir_set_conflicts",
           {{"transferId", id}, {"decisions", {{(root / "top.txt").string(), {{"action", "overwrite"}}}}}});
  end = ending(id);
  stopped(id);
  EXPECT_TRUE(leaves(end)) << end;
  // An empty folder also rules out that "deeper" was created through the link.
  EXPECT_TRUE(fs::is_empty(outside)) << "no partial either";
  EXPECT_EQ(read_file(target / "top.txt"), "top") << "the rest arrives";
}

// Files are committed together; one that cannot take its name (a folder is
// in the way) fails alone, its partial kept, and the others still arrive.
TEST_F(FolderDownload, AFileThatCannotTakeItsNameFailsAloneInItsBatch) {
  const fs::path root = make_tree(3, 6, 0, 0);
  const fs::path target = local_dir_ / "copy";
  // A folder stands where the file f4 has to go. It is reported as a conflict like an existing
  // file, but the overwrite chosen below cannot put a file in a folder's place.
  fs::create_directories(target / "folder 0" / "f4");
  const std::string id = download_dir(root, target, {{"concurrency", 2}});
  const auto asked = host_.wait_event([&](const pallex::testing::RecordedEvent& e) {
    return e.name == transfer_event_name(id) && e.payload.contains("needsConflicts");
  });
  ASSERT_TRUE(asked);
  const std::string blocked = (root / "folder 0" / "f4").string();
  host_.ok("sftp_download_dir_set_conflicts",
           {{"transferId", id}, {"decisions", {{blocked, {{"action", "overwrite"}}}}}});
  const Json end = ending(id);
  EXPECT_TRUE(end.contains("error")) << end;
  stopped(id);

  auto expected = tree_files(root);
  expected.erase("folder 0/f4");
  auto arrived = tree_files(target);
  std::size_t partials = 0;
  // Takes the partials out of the listing while counting them. erase returns the next position, so
  // the loop steps forward by itself only when nothing was removed.
  for (auto it = arrived.begin(); it != arrived.end();)
    if (is_partial_name(it->first)) ++partials, it = arrived.erase(it);
    else ++it;
  // The listing holds files alone, so the folder still standing at "f4" does not disturb it; the
  // other 17 of the 18 files must be there with their bytes.
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(partials, 1u) << "the blocked file keeps its partial";
  std::vector<Json> failed;
  for (const Json& r : host_.ok("transfer_results", {{"transferId", id}}))
    if (r["path"] != root.string()) failed.push_back(r);  // (the transfer's own result beside the files')
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["path"], blocked);
  EXPECT_EQ(failed[0]["outcome"], "failed");
  EXPECT_EQ(failed[0]["message"], "target is a directory");
}

TEST_F(FolderDownload, ASourceThatCannotBeOpenedFailsAloneAndLeavesNoPartial) {
  const fs::path root = make_tree(3, 6, 0, 0);
  const fs::path locked = root / "folder 0" / "f4";
  // With mode 0 the file is still listed, because listing depends on the rights of its folder, but
  // the server's user cannot open it. The failure therefore comes when the file's turn is reached,
  // not during the scan.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const fs::path target = local_dir_ / "copy";
  const std::string id = download_dir(root, target, {{"concurrency", 2}});
  const Json end = ending(id);
  EXPECT_TRUE(end.contains("error")) << end;
  stopped(id);

  auto expected = tree_files(root);
  expected.erase("folder 0/f4");
  // Unlike a file that fails at its commit, this one received no bytes worth keeping. tree_files
  // would list a partial, so equality proves there is none.
  EXPECT_EQ(tree_files(target), expected) << "the others arrive, and no partial is left for the locked one";
  std::vector<Json> failed;
  // The transfer has a result of its own under the root's path; leaving it out keeps the results
  // of single files.
  for (const Json& r : host_.ok("transfer_results", {{"transferId", id}}))
    if (r["path"] != root.string()) failed.push_back(r);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["path"], locked.string());
  EXPECT_EQ(failed[0]["outcome"], "failed");
}

TEST_F(FolderDownload, PauseInTheMiddleAndResumeMovesNoCommittedFileAgain) {
  // 36 small files and two of 4 MiB. The pause is set at 3 MiB, less than one big file, so that it
  // falls while a big file is under way and small ones have already been committed.
  const fs::path root = make_tree(6, 6, 2, 4 * 1024 * 1024);
  const fs::path target = local_dir_ / "copy";
  limit_rate(6'000'000);
  const std::string id = download_dir(root, target, {{"concurrency", 2}});
  pause_after(id, 3 * 1024 * 1024);
  const Json paused = ending(id);
  EXPECT_EQ(paused.value("paused", false), true) << paused;
  auto entry = lookup_transfer(id);
  // Partial names carry this token, so the count below takes in the partials of this transfer and
  // not just anything that looks like one.
  const std::string owner = owner_token(*entry);
  std::size_t partials = 0;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it)
    partials += is_partial_of(it->path().filename().string(), owner);
  EXPECT_GE(partials, 1u) << "the files that were moving keep their partials";
  for (const auto& r : host_.ok("transfer_results", {{"transferId", id}})) {
    EXPECT_EQ(r["outcome"], "skipped") << r;
    EXPECT_EQ(r["message"], "paused") << r;
  }
  // Taken while the transfer is paused; the inodes are compared after the resume. Partials are in
  // the list as well and are passed over both in the count and in the comparison.
  const auto before = tree_inodes(target);
  std::size_t committed = 0;
  for (const auto& [path, inode] : before) committed += !is_partial_name(path);
  EXPECT_GE(committed, 1u);

  limit_rate(0);
  // The ending of the paused run is still recorded; without this, the wait below could take it for
  // the end of the resumed one.
  host_.clear_events();
  host_.ok("transfer_resume", {{"transferId", id}});
  const Json resumed = ending(id, std::chrono::seconds(60));
  EXPECT_EQ(resumed["done"], true) << resumed;
  stopped(id);
  // Partials would be listed too, so equality also shows that the resumed run used up or removed
  // those left by the pause.
  EXPECT_EQ(tree_files(target), tree_files(root));
  const auto after = tree_inodes(target);
  for (const auto& [path, inode] : before) {
    if (is_partial_name(path) || fs::file_size(target / path) == 0) continue;  // an empty file is fetched again
    // Committing a file puts a new one under the name, with a new inode. The same inode therefore
    // means the file was not fetched again, which comparing the bytes could not tell.
    EXPECT_EQ(after.at(path), inode) << path << " was committed before the pause";
  }
}

// A cancel that reaches a file once its bytes are all in the partial, while
// it is checked before taking the target's name, removes that partial and
// leaves no target. (The guard's check is where the test holds the file until
// the cancel has landed.)
TEST_F(FolderDownload, ACancelBeforeAFileIsCommittedRemovesItsPartial) {
  const fs::path root = remote_dir_ / "tree";
  fs::create_directories(root);
  put_remote("tree/one.bin", random_bytes(512 * 1024, 7));
  give_to_test_user(root);
  const fs::path target = local_dir_ / "copy";
  limit_rate(kCrawl);  // from the start, so the file cannot reach its commit before the check is in place
  const std::string id = download_dir(root, target);
  auto entry = lookup_transfer(id);
  ASSERT_TRUE(entry);
  // A transfer without a guard would give the check nothing to do, so one is put in the spec while
  // the file still crawls. Its values are of no account, since the check installed below ignores
  // them.
  entry->spec.with([](std::optional<TransferSpec>& s) { s->sync_guard = Guard{"/l", "/r", "one.bin", {}, {}}; });
  // Atomic because the check may set it on another thread than the one the test reads it on.
  std::atomic<bool> held{false};
  // Sets the cancel flag and still returns success, so it is the cancel, and not a failed check,
  // that must keep the file from being committed.
  set_sync_guard_check([&](Guard, SftpClient&) -> core::Task<core::Result<void>> {
    held = true;
    entry->cancel->store(true);
    co_return core::Result<void>{};
  });
  // Let go after the check is installed; with the order reversed the file could be committed
  // before the check was there to hold it.
  limit_rate(0);
  const Json end = ending(id);
  stopped(id);
  // Comes after the transfer has stopped, when nothing uses the check any more, and before the
  // first ASSERT, which could leave the test while the hook still refers to its locals.
  set_sync_guard_check({});
  ASSERT_TRUE(held.load()) << "the file reached its check before the commit";
  EXPECT_EQ(end.value("error", ""), "error.fallback: cancelled") << end;
  // The file was the only one in the tree, so an empty listing rules out the target and the
  // partial at once.
  EXPECT_EQ(tree_files(target), (std::map<std::string, std::string>{})) << "neither the target nor a partial is left";
  const Json results = host_.ok("transfer_results", {{"transferId", id}});
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0]["path"], (root / "one.bin").string());
  EXPECT_EQ(results[0]["outcome"], "cancelled") << results;
}

// A server that allows 10 sessions per connection (its default): 16 files at
// once still all arrive, the channels of one SSH session kept within what it allows.
TEST_F(FolderDownload, SixteenFilesAtOnceOnAServerOfTenSessions) {
  pallex::testing::SshdOptions options;
  // Written out so that the limit holds whatever the default of the installed sshd is.
  options.extra_config = {"MaxSessions 10"};
  pallex::testing::SshdFixture small(options);
  auto session = ssh::testing::open_test_session(small);
  const fs::path root = make_tree(8, 8, 0, 0);
  const fs::path target = local_dir_ / "copy";
  // Started with the session of this second server, not through download_dir, which passes no
  // session id of its own. Both servers see the same file system, so the tree can be built as
  // usual.
  const std::string id = host_.ok("sftp_download_dir", {{"sessionId", session->id()},
                                                        {"remoteDir", root.string()},
                                                        {"localDir", target.string()},
                                                        {"concurrency", 16}})
                             .get<std::string>();
  const Json end = ending(id, std::chrono::seconds(60));
  EXPECT_EQ(end["done"], true) << end;
  stopped(id);
  EXPECT_EQ(tree_files(target), tree_files(root));
  // 64 files with 16 wanted at once ask for more channels than the server grants; an empty list
  // shows that no file was failed or skipped over a refused channel.
  EXPECT_TRUE(host_.ok("transfer_results", {{"transferId", id}}).empty());
  core::block_on(ssh::close_ssh_session(session));
}

TEST_F(FolderDownload, PreservedTimesGoOnFilesAndFoldersTheDeepestLast) {
  const fs::path root = remote_dir_ / "tree";
  fs::create_directories(root / "a" / "b");
  put_remote("tree/a/b/f.txt", "deep");
  put_remote("tree/a/g.txt", "shallow");
  const timeval file_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimes((root / "a/b/f.txt").c_str(), file_times), 0);
  // Goes up by 1000 s per folder: "a/b" gets 1500000000, "a" 1500001000 and the root 1500002000.
  // As all differ, a time put on the wrong folder would be noticed.
  std::int64_t stamp = 1'500'000'000;
  // Creating or renaming an entry changes the modification time of the folder holding it, so the
  // times are set here after all files exist. The download faces the same rule: a folder's time
  // lasts only if it is set once its content is complete.
  for (const fs::path& d : {root / "a" / "b", root / "a", root}) {
    give_to_test_user(d);
    const timeval tv[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimes(d.c_str(), tv), 0);
    stamp += 1000;
  }
  const fs::path target = local_dir_ / "copy";
  const Json options = {{"preserveModified", true}, {"preservePermissions", false}, {"rejectSymlinks", false}};
  // Goes through transfer_start, where the options are handed over inside the presentation,
  // instead of the folder command used by the other tests.
  const std::string id = start("transfer_start", {{"direction", "download"},
                                                   {"kind", "dir"},
                                                   {"localPath", target.string()},
                                                   {"remotePath", root.string()},
                                                   {"presentation", {{"options", options}}}});
  EXPECT_EQ(ending(id)["done"], true);
  stopped(id);
  auto mtime = [](const fs::path& p) {
    struct stat st {};
    // The struct starts zeroed, so a path that is missing reports its name here and then yields 0,
    // which matches none of the expected times.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::int64_t(st.st_mtime);
  };
  EXPECT_EQ(mtime(target / "a/b/f.txt"), 1'600'000'000);
  EXPECT_EQ(mtime(target / "a" / "b"), 1'500'000'000);
  EXPECT_EQ(mtime(target / "a"), 1'500'001'000);
  EXPECT_EQ(mtime(target), 1'500'002'000);
}

}  // namespace
}  // namespace pallex::sftp::testing
