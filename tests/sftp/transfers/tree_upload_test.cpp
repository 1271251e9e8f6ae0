// Folder uploads through the whole queue against a real sshd: a tree with odd
// names, links and stale partials; the one conflict round and what each
// answer does; a pause in the middle and the resume from each file's offset;
// a local file changed under its copy; what is skipped by name (names that
// are not UTF-8, special files); the failures that end a job early.
#include "queue_fixture.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "support/files.hpp"

#include <map>

namespace pallex::sftp::testing {
namespace {

using pallex::testing::read_file;
using pallex::testing::RecordedEvent;

// Every regular file below `root` by its path relative to it, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  // is_regular_file follows links, so a link to a file has to be ruled out separately; the
  // iterator does not enter linked folders by default. Relative keys let a local and a remote tree
  // be compared directly.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

std::vector<std::string> folders_of(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && !e.is_symlink()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order, so the list is sorted before two of them are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds a local source tree to the queue fixture. A test fills it with put(), starts the job with
// upload_tree() and uses the returned id to look up the job's events, stages and results.
class TreeUploadOverSsh : public TransferQueueOverSsh {
 protected:
  void SetUp() override {
    TransferQueueOverSsh::SetUp();
    tree_ = local_dir_.path() / "tree";
    fs::create_directory(tree_);
  }
  // A file of the local tree, its folders made.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((tree_ / rel).parent_path());
    write_file(tree_ / rel, bytes);
  }
  std::string upload_tree(const std::string& to, Json presentation = Json::object()) {
    return start("upload_dir", {{"localPath", tree_.string()}, {"remotePath", to}, {"presentation", presentation}});
  }
  // Runs of the same stage are folded into one entry and events without a stage are passed over.
  // It reads everything recorded so far, so a test that looks at a second run has to clear the
  // events first.
  std::vector<std::string> stages_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : host_.events_named(transfer_event_name(id)))
      if (auto s = e.payload.value("stage", ""); !s.empty() && (out.empty() || out.back() != s)) out.push_back(s);
    return out;
  }
  Json results_of(const std::string& id) { return host_.ok("transfer_results", {{"transferId", id}}); }
  fs::path tree_;
};

TEST_F(TreeUploadOverSsh, ATreeGoesUpByteForByteWithOddNamesAndNeitherLinksNorPartials) {
  std::map<std::string, std::string> want;
  auto add = [&](const std::string& rel, std::size_t size) {
    // The right side is evaluated before want[rel] is inserted, so the seeds run 7, 8, 9 and so
    // on. With contents of their own, two files swapped on the way would show up.
    want[rel] = random_bytes(size, unsigned(want.size()) + 7);
    put(rel, want[rel]);
  };
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 10; ++f) add("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", 100 + 37 * f);
  add("with space/a file.txt", 5000);
  add("ünï cødé/naïve – café.bin", 70'000);
  add(".hidden/.profile", 10);
  // The 17 extra bytes keep the size from being a multiple of 64 KiB, so the copy ends with a
  // short chunk.
  add("deep/er/and/deeper/leaf.bin", 3 * 1024 * 1024 + 17);
  add("big.bin", 5 * 1024 * 1024);
  add("empty.bin", 0);
  // Below one copy chunk a file is read whole with its open; from one chunk on it is streamed.
  add("edge/one byte short.bin", 64 * 1024 - 1);
  add("edge/one chunk.bin", 64 * 1024);
  fs::create_directories(tree_ / "empty folder" / "inside");
  ::chmod((tree_ / ".hidden/.profile").c_str(), 0600);
  ::chmod((tree_ / "d0/f1.txt").c_str(), 0755);
  // Written with put() and not add(), so `want` does not hold it and the comparison below fails if
  // it is sent.
  put("d0/old.bin.0123.pallex-part", "a partial of an earlier run");
  fs::create_symlink(tree_ / "big.bin", tree_ / "link to big");
  fs::create_symlink("/etc", tree_ / "d1" / "etc");

  // A file reports its progress every 80 ms of its copy: at 16 MiB/s the big
  // files take several of them however fast the machine is.
  sftp::Limits limits;
  limits.bytes_per_second = 16u << 20;
  ASSERT_TRUE(sftp::apply_transfer_limits(limits).ok());
  const std::string root = remote("up");
  const std::string id = upload_tree(root);
  const Json end = ending(id);
  stopped(id);
  // The limit applies to all transfers of the process, so it is put back as soon as this one has
  // ended.
  ASSERT_TRUE(sftp::apply_transfer_limits(sftp::Limits{}).ok());
  EXPECT_EQ(end.value("done", false), true) << end;
  EXPECT_EQ(tree_of(root), want);
  EXPECT_EQ(folders_of(root), folders_of(tree_)) << "every folder is made, empty ones too";
  EXPECT_EQ(mode_of(fs::path(root) / ".hidden/.profile"), 0600u) << "never open to more people than its source";
  // The expected mode is the source's cut down by kNewFileMode, not the full 0755.
  EXPECT_EQ(mode_of(fs::path(root) / "d0/f1.txt"), 0755u & kNewFileMode);
  EXPECT_EQ(stages_of(id), (std::vector<std::string>{"scanning", "preparing", "transferring", "finalizing"}));

  Json summary;
  for (const auto& t : host_.ok("transfers_snapshot", Json::object()))
    if (t["id"] == id) summary = t;
  // The two links are counted here, the one to a file and the one to a folder; the stale partial
  // is not.
  EXPECT_EQ(summary["skippedSymlinks"], 2) << summary;
  std::uint64_t size = 0;
  // Links and the stale partial add nothing to the byte totals, which cover just the files in
  // `want`.
  for (const auto& [rel, bytes] : want) size += bytes.size();
  EXPECT_EQ(summary["transferred"], size);
  EXPECT_EQ(summary["total"], size);
  std::set<std::string> links;
  // Every result has to be a skipped link, so the stale partial is left out without a result of
  // its own.
  for (const auto& r : results_of(id)) {
    EXPECT_EQ(r["outcome"], "skipped") << r;
    EXPECT_EQ(r["message"], "symbolic links are not followed") << r;
    links.insert(r["path"].get<std::string>());
  }
  EXPECT_EQ(links, (std::set<std::string>{(tree_ / "link to big").string(), (tree_ / "d1" / "etc").string()}));
  const auto last = host_.events_named(transfer_event_name(id));
  bool counted = false;
  for (const auto& e : last)
    if (e.payload.value("stage", "") == "finalizing") {
      EXPECT_EQ(e.payload["folder"]["totalFiles"], want.size());
      EXPECT_EQ(e.payload["folder"]["completedFiles"], want.size());
      counted = true;
    }
  EXPECT_TRUE(counted);
  std::size_t child_events = 0;
  for (const auto& e : host_.events())
    if (e.name.starts_with("transfer://internal-")) ++child_events;
  EXPECT_GT(child_events, 0u) << "each file reports under an id of its own";
}

TEST_F(TreeUploadOverSsh, NamesThatAreNotUtf8AndSpecialFilesAreSkippedByNameAndTheRestGoesUp) {
  put("a.txt", "a");
  put("sub/b.txt", "b");
  // The byte 0xff cannot occur in UTF-8. The space after it also ends the C++ hex escape, which
  // would swallow a following hex digit.
  put("bad\xff name.txt", "never sent");
  // The folder's own name is bad, so the folder is reported once and the file inside gets no
  // result.
  put("dir\xfe/inside.txt", "never sent either");
  ASSERT_EQ(::mkfifo((tree_ / "sub" / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(pallex::testing::make_unix_socket(tree_ / "sock"));

  const std::string root = remote("up");
  const std::string id = upload_tree(root);
  const Json end = ending(id);
  stopped(id);
  EXPECT_EQ(end.value("done", false), true) << end;
  // Skipped entries do not turn the job into a failed one.
  EXPECT_FALSE(end.contains("error")) << end;
  EXPECT_EQ(tree_of(root), (std::map<std::string, std::string>{{"a.txt", "a"}, {"sub/b.txt", "b"}}));
  EXPECT_EQ(folders_of(root), (std::vector<std::string>{"sub"}));
  std::map<std::string, std::string> skipped;
  for (const auto& r : results_of(id)) {
    EXPECT_EQ(r["outcome"], "skipped") << r;
    skipped[r["path"]] = r["message"];
  }
  const std::string t = tree_.string();
  // The bad byte comes back written out as a backslash, an x and two hex digits, because JSON text
  // has to be valid UTF-8 and could not carry it raw.
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                         {t + "/bad\\xff name.txt", "file name is not valid UTF-8; not sent"},
                         {t + "/dir\\xfe", "file name is not valid UTF-8; not sent"},
                         {t + "/sub/pipe", "not a regular file (a FIFO)"},
                         {t + "/sock", "not a regular file (a socket)"},
                     }));
}

TEST_F(TreeUploadOverSsh, OneConflictRoundAndEachAnswerHoldsForItsFile) {
  put("keep.txt", "new keep");
  put("over.txt", "new over");
  put("sub/a.txt", "new a");
  put("sub/b.txt", "new b");
  put("fresh.txt", "fresh");
  const fs::path root = remote_dir_.path() / "up";
  fs::create_directories(root / "sub");
  give_to_test_user(root);
  give_to_test_user(root / "sub");
  // Five old files but four questions: "sub/a (1).txt" has no local counterpart and is there to
  // occupy the first name a rename would try. "fresh.txt" is missing here and so raises no
  // conflict.
  for (const char* rel : {"keep.txt", "over.txt", "sub/a.txt", "sub/a (1).txt", "sub/b.txt"}) {
    write_file(root / rel, std::string("old ") + rel);
    give_to_test_user(root / rel);
  }

  const std::string id = upload_tree(root.string());
  auto asked = host_.wait_event([&](const RecordedEvent& e) {
    return e.name == transfer_event_name(id) && e.payload.value("stage", "") == "awaiting-conflicts";
  });
  ASSERT_TRUE(asked);
  std::map<std::string, Json> candidates;
  for (const auto& c : asked->payload["needsConflicts"]) candidates[c["remotePath"].get<std::string>()] = c;
  ASSERT_EQ(candidates.size(), 4u) << asked->payload;
  // The sizes are those of the texts: "new over" has 8 bytes and "old over.txt" has 12.
  EXPECT_EQ(candidates[(root / "over.txt").string()],
            (Json{{"remotePath", (root / "over.txt").string()},
                  {"localPath", (tree_ / "over.txt").string()},
                  {"size", 8},
                  {"existingSize", 12}}));
  // Answers are keyed by the full remote path, the same string the question carried as remotePath.
  const Json decisions = {{(root / "keep.txt").string(), {{"action", "skip"}}},
                          {(root / "over.txt").string(), {{"action", "overwrite"}}},
                          {(root / "sub/a.txt").string(), {{"action", "rename"}, {"localPath", ""}}},
                          {(root / "sub/b.txt").string(), {{"action", "rename"}, {"localPath", ""}}}};
  // The request number is read from the live entry, so that the answer names the round that is
  // waiting now.
  host_.ok("transfer_resolve_conflicts", {{"transferId", id},
                                          {"request", lookup_transfer(id)->conflict_request.load()},
                                          {"decisions", decisions}});
  EXPECT_EQ(ending(id).value("done", false), true);
  stopped(id);
  // "sub/a.txt" and "sub/a (1).txt" are both taken, so the new file becomes "sub/a (2).txt";
  // "sub/b.txt" finds "(1)" free. Renaming leaves the old files as they were.
  EXPECT_EQ(tree_of(root), (std::map<std::string, std::string>{{"keep.txt", "old keep.txt"},
                                                                {"over.txt", "new over"},
                                                                {"fresh.txt", "fresh"},
                                                                {"sub/a.txt", "old sub/a.txt"},
                                                                {"sub/a (1).txt", "old sub/a (1).txt"},
                                                                {"sub/a (2).txt", "new a"},
                                                                {"sub/b.txt", "old sub/b.txt"},
                                                                {"sub/b (1).txt", "new b"}}));
  const Json results = results_of(id);
  // Of the four answers just the skip leaves a result; files overwritten or renamed count as
  // plainly sent.
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0], (Json{{"path", (tree_ / "keep.txt").string()},
                              {"target", (root / "keep.txt").string()},
                              {"outcome", "skipped"},
                              {"message", "conflict decision"}}));

  // A second run of the same transfer asks nothing: every file has its record.
  host_.clear_events();
  host_.ok("transfer_retry", {{"transferId", id}});
  ending(id);
  stopped(id);
  // Neither "awaiting-conflicts" nor "transferring" appears: nothing is asked and nothing is sent
  // again.
  EXPECT_EQ(stages_of(id), (std::vector<std::string>{"scanning", "preparing", "finalizing"}));
  EXPECT_EQ(read_file(root / "sub/a (2).txt"), "new a");
  // A retry that forgot the chosen name would find "(2)" taken and make this file.
  EXPECT_FALSE(fs::exists(root / "sub/a (3).txt"));
}

TEST_F(TreeUploadOverSsh, APausedTreeKeepsItsPartialsAndResumesEachFileFromItsOffset) {
  std::map<std::string, std::string> want;
  for (int i = 0; i < 4; ++i) {
    const std::string rel = "big/" + std::to_string(i) + ".bin";
    // The sizes are 2 MiB plus 0, 4096, 8192 and 12288 bytes, far from the 1000 to 1029 bytes of
    // the small files, so a size names one file.
    want[rel] = random_bytes(2 * 1024 * 1024 + 4096 * i, 40 + i);  // a size of its own: its events tell which file
    put(rel, want[rel]);
  }
  for (int i = 0; i < 30; ++i) {
    want["small/" + std::to_string(i)] = random_bytes(1000 + i, 60 + i);
    put("small/" + std::to_string(i), want["small/" + std::to_string(i)]);
  }
  // The tree holds about 8.4 MB, close to three seconds at this rate, so a pause after 2 MiB finds
  // most of it still to be sent.
  limit_rate(3'000'000);
  const std::string root = remote("up");
  const std::string id = upload_tree(root);
  pause_after(id, 2 * 1024 * 1024);
  const Json paused = ending(id);
  EXPECT_EQ(paused.value("paused", false), true) << paused;
  auto entry = lookup_transfer(id);
  std::map<std::uint64_t, std::uint64_t> held_by_size;  // the partial of each big file, by its file's size
  const std::string owner = entry->owner.copy();
  for (const auto& [local, b] : entry->upload_baselines.copy()) {
    // Committed files are already under their target names, and an offset of zero means no
    // progress is recorded, so neither has a partial to check.
    if (b.committed || b.offset == 0) continue;
    // The partial's name is made from the target and the transfer's owner, so the resumed job
    // finds it again by working out the same path.
    const std::string partial = partial_path_for(b.target, owner);
    ASSERT_TRUE(fs::exists(partial)) << partial;
    EXPECT_EQ(mode_of(partial), 0600u);
    // The record may lag behind the partial but must not run ahead of it: a resume from an offset
    // beyond the partial's end would leave a hole.
    EXPECT_GE(fs::file_size(partial), b.offset) << "the record holds no more than the partial";
    EXPECT_FALSE(fs::exists(b.target));
    held_by_size[b.source.size] = fs::file_size(partial);
  }
  // Without a held partial the check after the resume would have nothing to compare and would pass
  // without proving anything.
  ASSERT_FALSE(held_by_size.empty()) << "the pause came while files were moving";
  for (const auto& r : results_of(id)) {
    EXPECT_EQ(r["outcome"], "skipped") << r;
    EXPECT_EQ(r["message"], "error.fallback: paused") << r;
  }

  // Events from before the pause report smaller counts for the same sizes and would fail the check
  // below.
  host_.clear_events();
  limit_rate(8'000'000);  // slow enough for the resumed files to report
  host_.ok("transfer_resume", {{"transferId", id}});
  EXPECT_EQ(ending(id).value("done", false), true);
  stopped(id);
  EXPECT_EQ(tree_of(root), want);
  for (const auto& e : host_.events()) {
    if (!e.name.starts_with("transfer://internal-")) continue;
    // A child's event carries the file's total but not its path, so the size is the key. With
    // 600000 bytes held, for example, an event reporting 65536 would mean the file had started
    // over.
    auto held = held_by_size.find(e.payload["total"].get<std::uint64_t>());
    if (held != held_by_size.end())
      EXPECT_GE(e.payload["transferred"].get<std::uint64_t>(), held->second) << "resumed, not begun again";
  }
}

TEST_F(TreeUploadOverSsh, ALocalFileChangedUnderItsCopyFailsAloneAndARetrySendsItsNewBytes) {
  const std::string big = random_bytes(4 * 1024 * 1024, 80);
  put("big.bin", big);
  for (int i = 0; i < 8; ++i) put("s/" + std::to_string(i), "small " + std::to_string(i));
  // The same length with another seed: comparing sizes alone could not detect the swap.
  const std::string grown = random_bytes(big.size(), 81);
  limit_rate(2'000'000);
  const std::string root = remote("up");
  const std::string id = upload_tree(root);
  // The swap has to happen while big.bin is partly sent, so the copy is slowed once the first MiB
  // has moved.
  crawl_after(id, 1024 * 1024);
  // Another file of the same size takes its name (the copy goes on reading the one it opened).
  write_file(tree_ / "big.bin.new", grown);
  // The rename swaps the file in one step, so the path never names a missing or half-written file.
  fs::rename(tree_ / "big.bin.new", tree_ / "big.bin");
  // The slowed copy has to reach its end, where the job reports the change, so the limit is
  // lifted.
  limit_rate(0);
  const Json end = ending(id);
  stopped(id);
  const std::string changed = "error.fallback: upload source changed while transferring; partial kept, target untouched";
  EXPECT_EQ(end.value("error", ""), changed) << end;
  EXPECT_FALSE(fs::exists(root + "/big.bin")) << "the target is untouched";
  // The failure belongs to one file: the small ones arrive although the job as a whole ends with
  // big.bin's error.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(root + "/s/" + std::to_string(i)), "small " + std::to_string(i));
  bool recorded = false;
  for (const auto& r : results_of(id))
    if (r["path"] == (tree_ / "big.bin").string()) {
      EXPECT_EQ(r["outcome"], "failed");
      EXPECT_EQ(r["message"], changed);
      recorded = true;
    }
  EXPECT_TRUE(recorded);

  host_.clear_events();
  host_.ok("transfer_retry", {{"transferId", id}});
  EXPECT_EQ(ending(id).value("done", false), true);
  stopped(id);
  // The kept partial holds bytes of the old file, so a retry that continued from it would mix both
  // contents and fail here.
  EXPECT_EQ(read_file(root + "/big.bin"), grown);
}

TEST_F(TreeUploadOverSsh, FolderTimesCarryOverOnlyWhenAsked) {
  put("sub/deeper/f.txt", "f");
  // 400 days back is far enough that a time set by the upload itself cannot be mistaken for a
  // preserved one.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const char* rel : {"sub/deeper/f.txt", "sub/deeper", "sub", ""}) fs::last_write_time(tree_ / rel, past);
  auto seconds = [](const fs::path& p) {
    struct stat st {};
    // Compared in whole seconds, the precision in which common SFTP servers carry times.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
  };
  const std::string kept = upload_tree(remote("kept"), {{"options", {{"preserveModified", true}}}});
  EXPECT_EQ(ending(kept).value("done", false), true);
  stopped(kept);
  // Making an entry in a folder updates the folder's time, so these match only if a folder's time
  // is set after its contents are in place.
  for (const char* rel : {"sub/deeper/f.txt", "sub/deeper", "sub", ""})
    EXPECT_EQ(seconds(fs::path(remote("kept")) / rel), seconds(tree_ / rel)) << rel;
  const std::string plain = upload_tree(remote("plain"));
  EXPECT_EQ(ending(plain).value("done", false), true);
  stopped(plain);
  // Without the option the folders keep the time at which they were made, which is later than the
  // source's.
  for (const char* rel : {"sub/deeper", "sub", ""}) EXPECT_GT(seconds(fs::path(remote("plain")) / rel), seconds(tree_ / rel)) << rel;
}

TEST_F(TreeUploadOverSsh, JobsThatCannotGoOnFailBeforeSendingAnything) {
  put("a/x.txt", "x");
  fs::create_symlink(tree_ / "a" / "x.txt", tree_ / "a" / "to x");
  // With links refused the job ends in the scan, before any remote folder is made.
  const std::string refused =
      upload_tree(remote("refused"), {{"options", {{"rejectSymlinks", true}}}});
  // The message names the local link, which the default policy would have skipped while the rest
  // went up.
  EXPECT_EQ(ending(refused).value("error", ""),
            "error.fallback: symbolic link rejected by transfer policy: " + (tree_ / "a" / "to x").string());
  stopped(refused);
  EXPECT_FALSE(fs::exists(remote("refused")));

  // A remote file where a folder must go, and a link (to a folder) as the remote folder: each says what is in the way.
  fs::create_directories(remote_dir_.path() / "blocked");
  give_to_test_user(remote_dir_.path() / "blocked");
  put_remote("blocked/a", "a file");
  // The local "a" is a folder and the remote "a" a file, so the mkdir fails and the file must keep
  // its content.
  const std::string blocked = upload_tree(remote("blocked"));
  EXPECT_EQ(ending(blocked).value("error", ""), "error.fallback: mkdir " + remote("blocked/a") + ": a file is in the way");
  stopped(blocked);
  EXPECT_EQ(read_file(remote("blocked/a")), "a file");
  fs::create_symlink(remote_dir_.path() / "blocked", remote_dir_.path() / "linked");
  // The link leads to a real folder, so a check that followed it would accept it; the upload has
  // to look at the link itself.
  const std::string linked = upload_tree(remote("linked"));
  EXPECT_EQ(ending(linked).value("error", ""), "error.fallback: mkdir " + remote("linked") +
                                                   ": a symbolic link is in the way (a folder upload does not follow links)");
  stopped(linked);
  EXPECT_EQ(read_file(remote("blocked/a")), "a file");

  // An empty tree: its folders and nothing else.
  fs::remove_all(tree_);
  // The link and the file from the steps above are gone with the old tree, so just the two nested
  // folders remain to be made.
  fs::create_directories(tree_ / "one" / "two");
  const std::string empty = upload_tree(remote("empty"));
  EXPECT_EQ(ending(empty).value("done", false), true);
  stopped(empty);
  EXPECT_EQ(folders_of(remote("empty")), (std::vector<std::string>{"one", "one/two"}));
}

}  // namespace
}  // namespace pallex::sftp::testing
