// The parts the transfer engines share, on their own: partial and parked
// names, the identity rule, kinds by the whole type mask, free names (local
// and on a real sftp-server), local and remote commits (the replace, the park
// when a rename cannot replace, the non-replacing place of a rename decision,
// a stranded park put back, also by an upload), the resume windows, the
// conflict wait, an upload's count of acknowledged bytes, and its last looks
// sent behind its tail.
#include "platform/transfer_files.hpp"
#include "sftp/file_transfer.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/engines/conflict_wait.hpp"
#include "sftp/transfers/engines/file_upload.hpp"
#include "sftp/transfers/engines/free_names.hpp"
#include "sftp/transfers/engines/local_target.hpp"
#include "sftp/transfers/engines/paced_copy.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/remote_target.hpp"
#include "sftp/transfers/engines/resume_window.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/target_commit.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp_fixture.hpp"
#include "support/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace pallex::sftp::testing {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next line runs. An existing file is truncated and keeps its mode, so a test that needs a given
// mode sets it with chmod after the first write.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) { return pallex::testing::read_file(p); }
// lstat looks at the name itself, so a symlink reports its own mode and not its target's. The mask
// drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed lstat
// also gives 0, so a missing file fails a comparison with a real mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Both names are built as target, dot, owner token, suffix, so a partial or a park lies in the
// target's own folder and its move into place is a rename inside one directory.
TEST(PartialFiles, NamesCarryTheOwnerAndOnlyTheSuffixMakesAPartial) {
  auto e = new_transfer_entry();
  e->owner.set("own");
  EXPECT_EQ(partial_path(*e, "/d/a.txt"), "/d/a.txt.own.pallex-part");
  EXPECT_EQ(parked_path_for("/d/a.txt", "own"), "/d/a.txt.own.pallex-bak");
  // Only the end of the name counts here: the bare suffix with nothing before it passes, while the
  // same suffix followed by ".txt" or without its leading dot does not.
  for (const char* name : {"a.pallex-part", ".pallex-part", "x.own.pallex-part"}) EXPECT_TRUE(is_partial_name(name)) << name;
  for (const char* name : {"a.pallex-part.txt", "a.pallex-bak", "pallex-part"}) EXPECT_FALSE(is_partial_name(name)) << name;
  // Unlike is_partial_name, this check also needs the owner's token, so that one transfer does not
  // take another's partial for its own.
  EXPECT_TRUE(is_partial_of("a.txt.own.pallex-part", "own"));
  EXPECT_FALSE(is_partial_of("a.txt.other.pallex-part", "own"));
  EXPECT_FALSE(is_partial_of("a.txtown.pallex-part", "own")) << "the token is a whole dotted piece";
  EXPECT_FALSE(is_partial_of(".own.pallex-part", "own")) << "a partial names a target before its token";
  EXPECT_FALSE(is_partial_of("a.txt.own.pallex-bak", "own")) << "a park is never taken for a partial";
}

TEST(SourceIdentities, NanosecondsDecideBeforeSecondsAndSizesFirst) {
  // The nanoseconds here are 5 s plus 1 ns, in step with the 5 in the seconds field. The third row
  // below sets that field to 6 with the same nanoseconds and still counts as equal, which shows
  // that seconds are a fallback only.
  const SourceIdentity base{10, 5'000'000'001, 5};
  struct Row {
    SourceIdentity other;
    bool equal;
  } rows[] = {
      {{11, 5'000'000'001, 5}, false},                // size
      {{10, 5'000'000'002, 5}, false},                // nanoseconds differ, seconds equal
      {{10, 5'000'000'001, 6}, true},                 // nanoseconds agree: seconds are not looked at
      {{10, std::nullopt, 5}, true},                  // one side without nanoseconds: seconds
      {{10, std::nullopt, 6}, false},
      {{10, std::nullopt, std::nullopt}, true},       // nothing to compare but the size
  };
  for (const auto& r : rows) EXPECT_EQ(source_identity_eq(base, r.other), r.equal) << r.other.size;
  // The recorded identity comes first and the present one second. Having no record is a verdict of
  // its own, so a caller can tell "never noted" from "changed".
  EXPECT_EQ(judge_source(std::nullopt, base), SourceVerdict::Unrecorded);
  EXPECT_EQ(judge_source(base, base), SourceVerdict::Same);
  EXPECT_EQ(judge_source(SourceIdentity{1}, base), SourceVerdict::Changed);

  // A time before 1970 gives neither nanoseconds nor seconds. The identity then rests on the size
  // alone, as in the last row of the table above.
  platform::FileStatus before_epoch;
  before_epoch.size = 3;
  before_epoch.mtime_sec = -20;
  EXPECT_EQ(local_identity(before_epoch), (SourceIdentity{3, std::nullopt, std::nullopt}));
  platform::FileStatus now;
  now.mtime_sec = 1'700'000'000;
  now.mtime_nsec = 7;
  // The two parts join as 1,700,000,000 * 1,000,000,000 + 7, and the seconds are kept beside them
  // for a comparison with a side that has no nanoseconds.
  EXPECT_EQ(local_identity(now), (SourceIdentity{0, 1'700'000'000'000'000'007ull, 1'700'000'000}));
}

// The type is the field under mask 0170000: 0100000 for a file, 0120000 for a link, 0140000 for a
// socket. All three share the bit 0100000, so a test for any common bit would take one kind for
// another; the masked field has to equal the kind's whole value.
TEST(RemoteKinds, TheWholeTypeFieldDecides) {
  auto with = [](std::uint32_t mode) {
    FileAttributes a;
    a.permissions = mode;
    return a;
  };
  EXPECT_TRUE(remote_is_regular(with(0100644)));
  EXPECT_TRUE(remote_is_symlink(with(0120777)));
  EXPECT_TRUE(remote_is_directory(with(040755)));
  // A socket has both the 0xA000 bits of a link and the 0x8000 bit of a file; it is neither.
  EXPECT_FALSE(remote_is_symlink(with(0140755)));
  EXPECT_FALSE(remote_is_regular(with(0140755)));
  EXPECT_FALSE(remote_is_regular(with(0120777))) << "a link is never a regular file";
  EXPECT_FALSE(remote_is_regular(FileAttributes{})) << "no permissions, no kind";
  // The refusal names the kind it found, and a directory gets wording of its own. Other tests in
  // this file compare the same directory text, so a change to it has to be made in all of them.
  EXPECT_EQ(check_remote_target_kind(with(0140755)).error().detail, "target is not a regular file (a socket)");
  EXPECT_EQ(check_remote_target_kind(with(040755)).error().detail, "target is a directory");
  // No attributes here means that no target exists, which is no obstacle: the commit may create
  // the file.
  EXPECT_TRUE(check_remote_target_kind(std::nullopt).ok());
}

// The name is split at its last dot, so "archive.tar.gz" keeps only "gz" as its extension. A dot
// at the very start does not begin an extension, and "a." has an empty extension, which is kept
// apart from having none.
TEST(FreeNames, TheStemGetsTheFirstFreeNumberAndTheExtensionStays) {
  struct Row {
    const char* name;
    const char* stem;
    std::optional<std::string> extension;
  } rows[] = {{"report.txt", "report", "txt"},
              {"archive.tar.gz", "archive.tar", "gz"},
              {".bashrc", ".bashrc", std::nullopt},
              {"Makefile", "Makefile", std::nullopt},
              {"a.", "a", ""}};
  for (const auto& r : rows) {
    const NameParts parts = split_file_name(r.name);
    EXPECT_EQ(parts.stem, r.stem) << r.name;
    EXPECT_EQ(parts.extension, r.extension) << r.name;
  }
  // The number goes between stem and extension, behind a space. With no extension it ends the
  // name, and no dot is added.
  EXPECT_EQ(numbered_name(split_file_name("archive.tar.gz"), 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_name(split_file_name(".bashrc"), 1), ".bashrc (1)");

  pallex::testing::TempDir dir;
  write(dir / "report.txt", "r");
  write(dir / "report (1).txt", "r1");
  std::set<std::string> taken;
  // On disk "report.txt" and "report (1).txt" exist, so the first call settles on (2) and notes it
  // in `taken`. The second call finds (2) absent from the disk but present in `taken` and goes on
  // to (3). Without that set, both renames would get one path, since neither file has been written
  // yet.
  EXPECT_EQ(settle_local_free_name((dir / "report.txt").string(), taken).value(), (dir / "report (2).txt").string());
  EXPECT_EQ(settle_local_free_name((dir / "report.txt").string(), taken).value(), (dir / "report (3).txt").string())
      << "two renames of one call never get the same name";
  EXPECT_EQ(settle_local_free_name((dir / "archive.tar.gz").string(), taken).value(), (dir / "archive.tar (1).gz").string())
      << "numbering starts at 1 even when the wanted name itself is free";
  EXPECT_EQ(settle_local_free_name((dir / ".bashrc").string(), taken).value(), (dir / ".bashrc (1)").string());
  EXPECT_EQ(settle_local_free_name("/", taken).error().detail, "rename target has no parent");
  fs::create_directory(dir / "file");
  write(dir / "file" / "x", "");
  write(dir / "plain", "");
  // "plain" is a regular file, so a look at a name below it fails with ENOTDIR. This has to come
  // back as an error and not as a free name: only a definite "not there" makes a name free. The
  // message carries the numbered candidate, not the name that was asked for.
  const auto through_file = settle_local_free_name((dir / "plain" / "x.txt").string(), taken);
  ASSERT_FALSE(through_file.ok());
  EXPECT_TRUE(through_file.error().detail->starts_with("stat " + (dir / "plain" / "x (1).txt").string() + ": Not a directory"))
      << *through_file.error().detail;
}

TEST(LocalTargets, AReplaceCarriesNothingButTheBytesAndRefusesWhatNoFileMayReplace) {
  pallex::testing::TempDir dir;
  const std::string target = (dir / "t.txt").string(), partial = (dir / "t.txt.own.pallex-part").string();
  write(partial, "new");
  write(target, "old");
  ::chmod(target.c_str(), 0640);
  // The source's mode 0600 is passed in but loses to the mode of the target already there.
  EXPECT_EQ(local_target_mode(target, 0600), 0640u) << "the old file's mode goes to the new one";
  ASSERT_TRUE(replace_local_target(partial, target, "own").ok());
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dir / "t.txt.own.pallex-bak"));
  // With neither an old target nor a known source mode, the platform's default for new files is
  // the whole answer.
  EXPECT_EQ(local_target_mode((dir / "missing").string(), std::nullopt), platform::new_file_mode());
  // The source mode still has its file type bits (0100000). They are dropped and the rest is ANDed
  // with the default, so each side can only take permissions away.
  EXPECT_EQ(local_target_mode((dir / "missing").string(), 0100600), 0600u & platform::new_file_mode())
      << "a new file is never open to more people than its source";

  // A rename cannot put a file over a directory, and parking the directory would move a whole tree
  // aside, so the kind of the target has to be settled before anything moves. The partial's text
  // is read back to show that the refusal left it alone.
  write(partial, "kept");
  fs::remove(target);
  fs::create_directory(target);
  EXPECT_EQ(replace_local_target(partial, target, "own").error().detail, "target is a directory");
  EXPECT_EQ(read(partial), "kept") << "the partial stays for a later try";
  fs::remove(target);
  // A FIFO could be replaced by a plain rename without any error, so this refusal comes from the
  // check of the kind and not from the system call.
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  EXPECT_EQ(replace_local_target(partial, target, "own").error().detail, "target is not a regular file (a FIFO)");
}

TEST(LocalTargets, WhenTheMoveAfterTheParkFailsTheOldTargetComesBack) {
  pallex::testing::TempDir dir;
  const std::string target = (dir / "t.txt").string(), gone = (dir / "gone.pallex-part").string();
  write(target, "the old target");
  // The plain rename fails with a target in the way, the park is made, and the
  // move of the partial (gone meanwhile) fails after it.
  const auto replaced = replace_local_target(gone, target, "own");
  // The error names both paths and the stage "after parking old copy", which tells this failure
  // from one where the old target never left its place.
  ASSERT_FALSE(replaced.ok());
  EXPECT_TRUE(replaced.error().detail->starts_with("rename " + gone + " -> " + target +
                                                   " failed after parking old copy: No such file"))
      << *replaced.error().detail;
  // Both checks are needed: the old text is back under the target's name, and the parked name is
  // gone, so no second copy is left in the folder.
  EXPECT_EQ(read(target), "the old target");
  EXPECT_FALSE(fs::exists(parked_path_for(target, "own")));
}

TEST(LocalTargets, ARenameDecisionNeverReplacesAndTakesTheNextFreeName) {
  pallex::testing::TempDir dir;
  const std::string wanted = (dir / "report (1).txt").string();
  write(dir / "report.txt", "mine");
  write(wanted, "someone's, made after the decision");
  write(dir / "p", "new");
  // The decision chose "report (1).txt"; it was taken meanwhile, so the file goes to the next free name.
  auto placed = place_local_target((dir / "p").string(), wanted);
  ASSERT_TRUE(placed.ok()) << placed.error().detail.value_or("");
  EXPECT_EQ(*placed, (dir / "report (1) (1).txt").string());
  EXPECT_EQ(read(wanted), "someone's, made after the decision");
  EXPECT_EQ(read(*placed), "new");
  write(dir / "q", "q");
  // A wanted name that is free is used unchanged. settle_local_free_name differs here: it begins
  // at 1 even then, because it answers for a name already in conflict.
  EXPECT_EQ(place_local_target((dir / "q").string(), (dir / "free.txt").string()).value(), (dir / "free.txt").string());
}

TEST(LocalTargets, AStrandedParkOfTheOwnerGoesBackOnlyWhenTheTargetIsMissing) {
  pallex::testing::TempDir dir;
  const std::string target = (dir / "t").string();
  // Two parks wait for the same missing target. Only the one with the token "own" may go back,
  // since the other may still belong to a running transfer.
  write(parked_path_for(target, "own"), "old copy");
  write(parked_path_for(target, "other"), "another transfer's");
  restore_stranded_local_park(target, "own");
  EXPECT_EQ(read(target), "old copy");
  // The target exists now, so this second park of the same owner must not move: the file in place
  // may be newer than the parked copy.
  write(parked_path_for(target, "own"), "second park");
  restore_stranded_local_park(target, "own");
  EXPECT_EQ(read(target), "old copy") << "a target in place is never replaced by a park";
  EXPECT_EQ(read(parked_path_for(target, "other")), "another transfer's");
}

TEST(LocalFiles, PartialsArePrivateAndFifosNeverBlockAnOpen) {
  pallex::testing::TempDir dir;
  const std::string partial = (dir / "p").string();
  write(partial, "old");
  ::chmod(partial.c_str(), 0644);
  // Two things happen to the leftover file: its content is cut to nothing, and its mode goes from
  // 0644 to 0600. A mode given to open applies only to a file that open creates, so an existing
  // one has to be changed separately.
  auto created = platform::OpenFile::create_partial(partial);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(mode_of(partial), 0600u) << "an existing file is made its owner's alone";
  EXPECT_EQ(fs::file_size(partial), 0u);
  // open_partial creates the file when it is missing. When it is there, its bytes stay, as "held"
  // shows below, because a resume continues from them; create_partial is the call that starts
  // over.
  ASSERT_TRUE(platform::OpenFile::open_partial((dir / "fresh").string()).ok());
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
  const std::string held = (dir / "held").string();  // a partial resumed after someone opened it to others
  write(held, "kept bytes");
  ::chmod(held.c_str(), 0644);
  ASSERT_TRUE(platform::OpenFile::open_partial(held).ok());
  EXPECT_EQ(mode_of(held), 0600u) << "a partial resumed is its owner's alone again";
  EXPECT_EQ(read(held), "kept bytes");
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The open has to return at once although nobody writes to the FIFO. The kind is then read from
  // the open file itself, so it describes what was really opened and not what the name pointed to
  // a moment before.
  auto opened = platform::OpenFile::open_for_reading(fifo);  // would hang without a writer if it waited
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->status()->type, platform::FileType::Fifo);
  // The link's text "p" is relative to its own folder, where p exists, so the link does not
  // dangle. ELOOP therefore means that the open refuses a symlink as the last part of the path, as
  // O_NOFOLLOW does.
  fs::create_symlink("p", dir / "link");
  EXPECT_EQ(platform::OpenFile::open_for_reading((dir / "link").string()).error().code, ELOOP);
}

TEST(ResumeWindows, TheHeadAndTheBytesBeforeTheOffset) {
  // At offset 0 nothing is held yet, so there is nothing to compare before the copy goes on. Up to
  // one window of held bytes, a single range covers them all.
  EXPECT_TRUE(resume_windows(0).empty());
  ASSERT_EQ(resume_windows(100).size(), 1u);
  EXPECT_EQ(resume_windows(100)[0].length, 100u);
  // For an offset of kResumeWindow + 10 the first range is the head and the second ends exactly at
  // the offset, so it starts at (kResumeWindow + 10) - kResumeWindow = 10. It keeps its full
  // length even where it overlaps the head.
  const auto two = resume_windows(kResumeWindow + 10);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].offset, 0u);
  EXPECT_EQ(two[0].length, kResumeWindow);
  EXPECT_EQ(two[1].offset, 10u);
  EXPECT_EQ(two[1].length, kResumeWindow);
}

TEST(TargetCommits, OnlyARenameDecisionKeepsOthers) {
  TransferSpec down;
  down.direction = TransferDirection::Download;
  down.remote_path = "/r/a";
  EXPECT_EQ(single_file_commit(down), TargetCommit::Replace);
  // The decisions are keyed by remote path. This rename belongs to "/r/other", so the download of
  // "/r/a" stays a plain replace until an entry for "/r/a" itself is added below.
  down.conflicts = ConflictDecisions{{"/r/other", {DownloadConflict::Action::Rename, "/l/x"}}};
  EXPECT_EQ(single_file_commit(down), TargetCommit::Replace) << "a decision about another path";
  (*down.conflicts)["/r/a"] = {DownloadConflict::Action::Rename, "/l/a (1)"};
  EXPECT_EQ(single_file_commit(down), TargetCommit::KeepOthers);
  // An upload's remote path is already the new name, "/r/a (1)", and matches neither key in the
  // map. The expected KeepOthers shows that a lookup by the upload's own path would not do: it
  // would find nothing and fall back to replacing.
  TransferSpec up = down;
  up.direction = TransferDirection::Upload;
  up.remote_path = "/r/a (1)";  // the renamed target no longer carries the decision's path
  EXPECT_EQ(single_file_commit(up), TargetCommit::KeepOthers);
}

TEST(ConflictWait, OnlyAnAnswerToTheCurrentQuestionEndsTheWaitAndStopsEndItToo) {
  auto e = new_transfer_entry();
  // The entry waits for an answer to question 2, while an answer to question 1 already lies there.
  // The wait must not take it, or the user's choice for an earlier set of conflicts would be
  // applied to this one.
  e->conflict_request = 2;
  e->pending_decisions.set(PendingDecisions{1, ConflictDecisions{{"/old", {}}}});
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The answer is stored before the notice is given, so a waiter woken by the notice finds it.
    // In the other order it could wake, see nothing new and go back to sleep.
    e->pending_decisions.set(PendingDecisions{2, ConflictDecisions{{"/a", {DownloadConflict::Action::Skip, ""}}}});
    e->decisions_notice.notify();
  });
  auto got = run(select_with_stop(e));
  answer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->count("/a")) << "the answer to the older question was dropped";
  e->pause->store(true);
  EXPECT_EQ(run(select_with_stop(e)).error(), paused_error());
  // The pause flag is still set from the step before, so the cancelled error also shows that a
  // cancel wins over a pause when both are there.
  e->cancel->store(true);
  EXPECT_EQ(run(select_with_stop(e)).error(), cancelled_error());
}

// A source of three upload windows, its bytes in a pattern; its bytes.
std::string three_windows_of_source(const fs::path& path) {
  // Three times the pipeline budget is more than the copy may have in flight at once, so it cannot
  // hand over the whole file before the server answers some of it.
  std::string bytes(3 * kWritePipelineBudget, '\0');
  // Neighbouring bytes differ by 4 or 5: i = 0, 1, 2, 3 gives 0, 4, 8, 12. The cast keeps the low
  // eight bits, so the values wrap around.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131) >> 5);
  write(path, bytes);
  return bytes;
}

TEST(PacedCopies, AnUploadCountsOnlyTheBytesTheServerAcknowledged) {
  SftpServerProcess server;
  pallex::testing::TempDir local;
  const std::string bytes = three_windows_of_source(local / "src");
  // The copy reads from this raw descriptor on another thread, so it is closed only after
  // copying.get() has returned.
  const int fd = ::open((local / "src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string target = server.path("dst");
  auto handle = run(server.client().open(target, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate));
  ASSERT_TRUE(handle.ok());
  // The pacer's callback stores the count from the thread that runs the copy while the test reads
  // it here, hence the atomic.
  std::atomic<std::uint64_t> counted{0};
  CopyPacer pacer(new_transfer_entry(), [&](std::uint64_t n) { counted = n; });
  // The server is stopped before the copy begins: every WRITE goes out, none is answered.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  // The copy is started with a future because this thread has to stay free to wake the server.
  // Waiting for the copy here, with the server stopped, would hold up the very SIGCONT it depends
  // on.
  auto copying = core::asio::co_spawn(core::new_task_strand(), upload_paced(server.client(), *handle, 0, fd, bytes.size(), pacer),
                                      core::asio::use_future);
  // The pause gives the copy time to read and send. A copy that counted bytes as they were sent
  // would by then have reported more than zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counted.load(), 0u) << "bytes on their way are not counted";
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  const CopyOutcome outcome = copying.get();
  ::close(fd);
  EXPECT_TRUE(outcome.result.ok());
  EXPECT_EQ(outcome.count, bytes.size());
  EXPECT_EQ(counted.load(), bytes.size());
  // The remote handle is closed before the file is read back, so the comparison sees the file as
  // the server left it.
  ASSERT_TRUE(run(server.client().close(*handle)).ok());
  EXPECT_EQ(read(target), bytes);
}

// While the server is stopped every WRITE the copy may have in flight goes
// out and none is answered, so the requests sent are its window.
TEST(PacedCopies, AWindowBoundsTheWritesInFlightAndTheCopyEndsWholeOnceItIsLifted) {
  SftpServerProcess server;
  pallex::testing::TempDir local;
  const std::string bytes = three_windows_of_source(local / "src");
  // One WRITE carries the smaller of what the server accepts and the engine's own chunk. The
  // windows below are multiples of this length, so the expected counts hold whatever limit the
  // server has.
  const std::uint32_t request = std::min(server.client().sizes().write_length, kTransferCopyChunk);
  const std::size_t full = pipeline_shape(request, kWritePipelineBudget).depth;
  // The unbounded depth has to exceed 4, or the case with four requests could not be told from the
  // one without a window. It also keeps the target names below apart, as they are made from the
  // number in flight.
  ASSERT_GT(full, 4u);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bound;
    std::size_t in_flight;
  };
  // A window counts whole requests: 4 * request + 100 lets four out, and the 100 bytes left over
  // do not admit a fifth. A window smaller than one request still lets one through, since
  // otherwise nothing would ever be sent and the copy could not end.
  const Case cases[] = {
      {"no window", std::nullopt, full},
      {"four requests and a bit", 4 * std::uint64_t(request) + 100, 4},
      {"less than one request", 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = server.path(std::string("dst-") + std::to_string(c.in_flight));
    auto handle = run(server.client().open(target, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate));
    ASSERT_TRUE(handle.ok());
    // A null window means that no bound is set, so the copy uses the full depth of the pipeline.
    std::shared_ptr<WriteWindow> window;
    if (c.bound) {
      window = std::make_shared<WriteWindow>();
      window->bound(*c.bound);
    }
    const int fd = ::open((local / "src").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CopyPacer pacer(new_transfer_entry(), [](std::uint64_t) {});
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    // The count is taken after the OPEN has been answered and the server stopped, so the
    // difference below holds the copy's WRITEs alone.
    const std::uint64_t before = sftp_requests_sent();
    auto copying = core::asio::co_spawn(core::new_task_strand(),
                                        upload_paced(server.client(), *handle, 0, fd, bytes.size(), pacer, {},
                                                     std::nullopt, {}, window),
                                        core::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This loop waits only until the expected number has gone out. The deadline turns a copy that
    // sends too few into a failed check and not a hang.
    while (sftp_requests_sent() - before < c.in_flight && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The extra wait is for a WRITE too many: the loop above ends as soon as the expected number
    // is reached and would not see one that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sftp_requests_sent() - before, c.in_flight) << "WRITEs sent while none was answered";
    // The bound goes away while the copy is still waiting for its first answers, so the rest of
    // the file has to follow at whatever depth the pipeline allows. The result must be whole all
    // the same.
    if (window) window->lift();
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    const CopyOutcome outcome = copying.get();
    ::close(fd);
    EXPECT_TRUE(outcome.result.ok());
    EXPECT_EQ(outcome.count, bytes.size());
    ASSERT_TRUE(run(server.client().close(*handle)).ok());
    EXPECT_EQ(read(target), bytes);
  }
}

class RemoteTargets : public ::testing::TestWithParam<Server> {
 protected:
  // GoogleTest builds a new fixture for each test, so each one has its own server process and
  // starts with none of the files of another.
  RemoteTargets() : server_(GetParam()) {}
  // The server runs on this machine, so one path serves both sides: the client names it over SFTP,
  // and the test reads and changes the same file directly.
  std::string p(const std::string& name) const { return server_.path(name); }
  core::Result<void> replace(const std::string& partial, const std::string& target,
                             std::optional<std::uint32_t> source_mode = std::nullopt) {
    // The owner is always "own" here, which lets the tests lay out parks of that owner and of
    // others beforehand. run blocks until the task is done.
    return run(replace_remote_target(server_.client(), partial, target, "own", source_mode));
  }
  SftpServerProcess server_;
};

TEST_P(RemoteTargets, AReplaceIsOneRenameThatKeepsTheOldMode) {
  // The tested path depends on the server offering posix-rename, which replaces an existing target
  // in one step. Without it the commit would have to park the old file, and this test would no
  // longer show what its name says.
  ASSERT_TRUE(server_.client().extensions().posix_rename);
  write(p("t"), "old");
  ::chmod(p("t").c_str(), 0640);
  write(p("part"), "new");
  ::chmod(p("part").c_str(), 0600);
  // A rename carries the partial's own mode, 0600, along with its bytes. The 0640 found afterwards
  // can therefore come only from the commit setting it.
  ASSERT_TRUE(replace(p("part"), p("t")).ok());
  EXPECT_EQ(read(p("t")), "new");
  EXPECT_EQ(mode_of(p("t")), 0640u);
  write(p("part"), "first");
  ::chmod(p("part").c_str(), 0600);
  ASSERT_TRUE(replace(p("part"), p("fresh")).ok());
  EXPECT_EQ(mode_of(p("fresh")), kNewFileMode) << "a new file of a source whose mode is not known gets the default";
  write(p("part"), "private");
  // The type bits in 0100600 do not reach the new file, and the 0600 narrows the default mode. The
  // local commit keeps the same rule.
  ASSERT_TRUE(replace(p("part"), p("key"), 0100600).ok());
  EXPECT_EQ(mode_of(p("key")), 0600u) << "a new file is never open to more people than its source";
  fs::create_directory(p("dir"));
  write(p("part"), "kept");
  EXPECT_EQ(replace(p("part"), p("dir")).error().detail, "target is a directory");
  EXPECT_EQ(read(p("part")), "kept");
}

TEST_P(RemoteTargets, WithoutAnAtomicReplaceTheOldTargetIsParkedUnderTheOwnersNameAndRemoved) {
  write(p("t"), "old");
  write(p("part"), "new");
  // An earlier run of the same transfer may have left its park under just this name. It must not
  // block the new park, as a plain rename onto an existing name would fail.
  write(parked_path_for(p("t"), "own"), "a park this transfer left before");
  write(parked_path_for(p("t"), "other"), "another transfer's park");
  // The parking routine is called directly because a server with posix-rename would not lead
  // replace_remote_target here. The old target moves to its parked name, the partial takes its
  // place, and the park is then removed.
  auto parked = run(replace_remote_target_by_parking(server_.client(), p("part"), p("t"), "own"));
  ASSERT_TRUE(parked.ok()) << parked.error().detail.value_or("");
  EXPECT_EQ(read(p("t")), "new");
  EXPECT_FALSE(fs::exists(parked_path_for(p("t"), "own")));
  EXPECT_EQ(read(parked_path_for(p("t"), "other")), "another transfer's park") << "never another's park";
  // Without a target in the way the plain rename is all it takes.
  write(p("part"), "n2");
  ASSERT_TRUE(run(replace_remote_target_by_parking(server_.client(), p("part"), p("none"), "own")).ok());
  EXPECT_EQ(read(p("none")), "n2");
  // There is no target to park here, so the message says only "failed". The case below, where a
  // park was made first, says "after parking old copy".
  const auto missing = run(replace_remote_target_by_parking(server_.client(), p("gone"), p("none2"), "own"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().detail->starts_with("rename " + p("gone") + " -> " + p("none2") + " failed: No such file"))
      << *missing.error().detail;
  // The move after the park fails (its partial went meanwhile): the old target comes back.
  write(p("kept"), "the old target");
  // By the time the missing partial is noticed, the old target has already been moved aside. The
  // commit must move it back before it reports the error, or the user would be left with no file
  // under that name.
  const auto after_park = run(replace_remote_target_by_parking(server_.client(), p("gone"), p("kept"), "own"));
  ASSERT_FALSE(after_park.ok());
  EXPECT_TRUE(after_park.error().detail->starts_with("rename " + p("gone") + " -> " + p("kept") +
                                                     " failed after parking old copy: No such file"))
      << *after_park.error().detail;
  EXPECT_EQ(read(p("kept")), "the old target");
  EXPECT_FALSE(fs::exists(parked_path_for(p("kept"), "own")));
}

TEST_P(RemoteTargets, ARenameDecisionNeverReplacesAndPicksTheNextFreeName) {
  write(p("report.txt"), "theirs");
  write(p("report (1).txt"), "taken");
  write(p("part"), "mine");
  // "report.txt" and "report (1).txt" are both taken, so the file lands at (2). The partial is
  // moved there, and the mode asked for is limited by the default for new files.
  auto placed = run(place_remote_target(server_.client(), p("part"), p("report.txt"), 0640));
  ASSERT_TRUE(placed.ok()) << placed.error().detail.value_or("");
  EXPECT_EQ(*placed, p("report (2).txt"));
  EXPECT_EQ(read(p("report.txt")), "theirs");
  EXPECT_EQ(read(p("report (2).txt")), "mine");
  EXPECT_FALSE(fs::exists(p("part")));
  EXPECT_EQ(mode_of(p("report (2).txt")), 0640u & kNewFileMode);
  // Nothing called "archive.tar (1).gz" exists on the server. It is skipped only because the set
  // lists it as given out already, as `taken` does for local names.
  std::set<std::string> chosen{p("archive.tar (1).gz")};
  EXPECT_EQ(run(pick_free_remote_name(server_.client(), p("archive.tar.gz"), chosen)).value(), p("archive.tar (2).gz"))
      << "a name chosen earlier in the pass is skipped";
  EXPECT_EQ(run(pick_free_remote_name(server_.client(), p(".bashrc"), chosen)).value(), p(".bashrc (1)"));
}

TEST_P(RemoteTargets, StatTellsAMissingPathFromAFailureAndAStrandedParkGoesBack) {
  // A missing path is a successful answer with no attributes in it, so .value() works and only
  // has_value() is false. An error is kept for a look that could not tell.
  EXPECT_FALSE(run(stat_remote_target(server_.client(), p("nothing"))).value().has_value());
  write(p("file"), "");
  const auto through_file = run(stat_remote_target(server_.client(), p("file") + "/x"));
  if (GetParam() == Server::GreenEnd) {  // OpenSSH's says "No such file" for a path through a file
    ASSERT_FALSE(through_file.ok());
    EXPECT_TRUE(through_file.error().detail->starts_with("stat " + p("file") + "/x: ")) << *through_file.error().detail;
  }
  write(parked_path_for(p("t"), "own"), "old copy");
  run(restore_stranded_remote_park(server_.client(), p("t"), "own"));
  EXPECT_EQ(read(p("t")), "old copy");
}

TEST_P(RemoteTargets, AnUploadPutsAStrandedParkBackBeforeItsReplaceAndOntoAFolderLeavesNoPartial) {
  auto e = new_transfer_entry();
  e->owner.set("own");
  auto upload = [&](const std::string& target) {
    // The source is opened as a local file and the target through the server, although both lie in
    // the same folder. The 0 starts the copy at the first byte.
    return run(upload_file(e, "transfer://parts", server_.client(), p("src"), target, 0, TargetCommit::Replace,
                           SourceSave::ByCaller));
  };
  write(p("src"), "new bytes");
  // The mode 0640 is put on the park alone. It can reach the finished file only if the park first
  // goes back to the target's name and the replace then reads its mode from there.
  const std::string park = parked_path_for(p("t"), "own");
  write(park, "old copy");
  ::chmod(park.c_str(), 0640);
  const auto up = upload(p("t"));
  ASSERT_TRUE(up.ok()) << up.error().detail.value_or("");
  EXPECT_EQ(read(p("t")), "new bytes");
  EXPECT_FALSE(fs::exists(park)) << "the park went back to its name first, so the replace took it";
  EXPECT_EQ(mode_of(p("t")), 0640u) << "the old copy's mode";
  EXPECT_FALSE(fs::exists(partial_path_for(p("t"), "own")));

  fs::create_directory(p("dir"));
  // The look at the target and the making of the partial overlap, so the partial may exist by the
  // time the folder is noticed. The upload then has to remove it, since no later try could ever
  // place it there.
  const auto onto = upload(p("dir"));
  ASSERT_FALSE(onto.ok());
  EXPECT_EQ(onto.error().detail, "target is a directory");
  EXPECT_FALSE(fs::exists(partial_path_for(p("dir"), "own"))) << "the partial made beside the look at the target went";
}

// A stream to the server that passes everything on; the streams below change
// only what the client writes.
class PassingStream : public ByteStream {
 public:
  explicit PassingStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  asio::any_io_executor executor() const override { return inner_->executor(); }
  core::Task<SftpResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read_some(buf);
  }
  void close() override { inner_->close(); }
  std::uint32_t preferred_request_length() const override { return inner_->preferred_request_length(); }

 protected:
  // Derived streams reach the real one through this. write_all is not passed on here; each of them
  // brings its own and ends it with a write to inner_.
  std::shared_ptr<ByteStream> inner_;
};

// The server's stream as a test stream of type S that `made` holds.
template <class S>
auto wrapped_in(std::shared_ptr<S>& made) {
  // The returned function keeps a reference to the caller's pointer, which is null until the
  // fixture opens its connection and calls it. The pointer therefore has to be declared before the
  // server and outlive that call. The test and the client then share the one stream object.
  return [&made](std::shared_ptr<ByteStream> inner) -> std::shared_ptr<ByteStream> {
    made = std::make_shared<S>(std::move(inner));
    return made;
  };
}

// The stream to a server that refuses to change a file's mode: each SETSTAT
// that carries one goes to a path that is not there, so the server fails it
// and changes nothing, as such a server would.
class ModeRefusingStream final : public PassingStream {
 public:
  using PassingStream::PassingStream;
  core::Task<SftpResult<void>> write_all(std::span<const asio::const_buffer> bufs) override {
    wire::Bytes all, out;
    // One packet may be spread over several buffers, so all are joined first and the offsets below
    // count from one start.
    for (const auto& b : bufs) wire::append(all, {static_cast<const std::uint8_t*>(b.data()), b.size()});
    const auto u32_at = [&](std::size_t at) {
      return std::uint32_t(all[at]) << 24 | std::uint32_t(all[at + 1]) << 16 | std::uint32_t(all[at + 2]) << 8 |
             std::uint32_t(all[at + 3]);
    };
    // The client writes whole packets: length, type, id, then for a SETSTAT the path and the attributes.
    for (std::size_t at = 0; at + 4 <= all.size();) {
      // The length field does not count its own four bytes, so the next packet begins at at + 4 +
      // length.
      const std::size_t end = at + 4 + u32_at(at);
      if (all[at + 4] == wire::kSetstat) {
        // From `at` on come 4 bytes of length, 1 of type, 4 of id and 4 of path length, so the
        // path starts at 13. For a path of 2 bytes the attributes begin at at + 15.
        const std::size_t attrs = at + 13 + u32_at(at + 9);
        // The attributes open with a word of flags. A SETSTAT without the permissions flag, such
        // as one with times only, is passed on unchanged.
        if (u32_at(attrs) & wire::kAttrPermissions) {
          ++refused;
          wire::Writer moved(wire::kSetstat);
          // The id stays the same, so the server's failure is matched to the client's own request.
          // The packet is built anew because the other path has another length, which also changes
          // the packet's length field.
          moved.u32(u32_at(at + 5)).string("/no such folder/x");
          // append_space makes room at the end and gives its offset. The data pointer is asked for
          // only afterwards, since making room may move the buffer.
          const std::size_t rest = moved.append_space(end - attrs);
          std::copy(all.begin() + std::ptrdiff_t(attrs), all.begin() + std::ptrdiff_t(end), moved.data() + rest);
          wire::append(out, std::move(moved).finish());
          at = end;
          continue;
        }
      }
      wire::append(out, {all.data() + at, end - at});
      at = end;
    }
    // Both `out` and this buffer live in the coroutine's frame, so they last until the awaited
    // write has finished.
    const asio::const_buffer whole(out.data(), out.size());
    co_return co_await inner_->write_all(std::span(&whole, 1));
  }

  std::atomic<int> refused{0};
};

TEST(UploadCommit, AServerThatRefusesTheModeStillGetsTheTimesAndTheCopyCompletes) {
  std::shared_ptr<ModeRefusingStream> refusing;
  SftpServerProcess server(Server::OpenSsh, {}, {}, wrapped_in(refusing));
  const std::string source = server.path("src"), target = server.path("t");
  write(source, "the bytes");
  ::chmod(source.c_str(), 0640);
  ASSERT_TRUE(platform::set_modification_time(source, 1'600'000'000));
  auto e = new_transfer_entry();
  e->owner.set("own");
  Presentation shown;
  shown.options = Options{true, true, false};
  e->presentation.set(shown);
  // A SETSTAT succeeds or fails as a whole here, so a refused mode takes along any times sent with
  // it. The upload has to send the times again without the mode and still commit the file.
  const auto up = run(upload_file(e, "transfer://parts", server.client(), source, target, 0, TargetCommit::Replace,
                                  SourceSave::ByCaller));
  ASSERT_TRUE(up.ok()) << up.error().detail.value_or("");
  EXPECT_EQ(read(target), "the bytes");
  // This shows that the stream really turned a request away. Without it the test could pass with
  // the refusal never tried.
  EXPECT_GE(refusing->refused.load(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000) << "the times went again on their own";
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a refused mode leaves the partial's own";
  EXPECT_TRUE(e->details.copy().empty()) << "no step failed";
  EXPECT_FALSE(fs::exists(partial_path_for(target, "own")));
}

// The stream to a server that gets nothing from the first WRITE on until the
// client, with every byte of the file sent, sends a look (an LSTAT after the
// CLOSE): so no WRITE is answered before that. A client that waits for its
// WRITEs' answers first gets them only once the test lets them go.
class WritesHeldStream final : public PassingStream {
 public:
  using PassingStream::PassingStream;
  core::Task<SftpResult<void>> write_all(std::span<const asio::const_buffer> bufs) override {
    wire::Bytes all;
    for (const auto& b : bufs) wire::append(all, {static_cast<const std::uint8_t*>(b.data()), b.size()});
    for (std::size_t at = 0; at + 4 <= all.size();) {
      const std::uint32_t length = std::uint32_t(all[at]) << 24 | std::uint32_t(all[at + 1]) << 16 |
                                   std::uint32_t(all[at + 2]) << 8 | std::uint32_t(all[at + 3]);
      const std::uint8_t type = all[at + 4];
      // Holding starts at the first WRITE and, once ended, never starts again, because `ended_`
      // stays set. The requests before it, such as the OPEN, go through, as the upload needs their
      // answers to get this far.
      if (!ended_ && type == wire::kWrite) holding_ = true;
      if (holding_ && type == wire::kClose) closed_ = true;
      // The order matters: an LSTAT counts only after a WRITE and a CLOSE have been seen, so the
      // looks an upload takes before its data do not release anything.
      if (holding_ && closed_ && type == wire::kLstat) looked_behind_the_close = true;
      at += 4 + length;
    }
    // Every packet passes through this one buffer, even while nothing is held, so what is sent
    // later cannot overtake what was kept back.
    wire::append(held_, {all.data(), all.size()});
    // The client is told that its write succeeded though nothing was sent. It goes on as after a
    // real send and then lacks only the answers.
    if (holding_ && !looked_behind_the_close) co_return SftpResult<void>{};
    co_return co_await forward();
  }
  // Lets what is held go (on the stream's executor).
  core::Task<SftpResult<void>> forward() {
    if (holding_) ended_ = true;
    holding_ = false;
    wire::Bytes out = std::move(held_);
    // A moved-from vector is valid but its content is not specified, so it is cleared before it is
    // filled again.
    held_.clear();
    if (out.empty()) co_return SftpResult<void>{};
    const asio::const_buffer whole(out.data(), out.size());
    co_return co_await inner_->write_all(std::span(&whole, 1));
  }
  // The test's thread reads this flag after the upload, hence the atomic. The plain flags below
  // are touched only where the stream runs, which is why the test calls forward() on its executor.
  std::atomic<bool> looked_behind_the_close{false};

 private:
  wire::Bytes held_;
  bool holding_ = false, closed_ = false, ended_ = false;
};

// A guarded upload's last looks (the guard's second one among them) go out
// right behind the file's tail, before its WRITEs are answered: no round trip
// of their own. The commit still waits for their verdict: a refusal places
// nothing.
TEST(UploadCommit, TheGuardsSecondLookGoesOutWithTheTailAndARefusalPlacesNothing) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the second look refuses" : "both looks pass");
    std::shared_ptr<WritesHeldStream> holding;
    SftpServerProcess server(Server::OpenSsh, {}, {}, wrapped_in(holding));
    const std::string source = server.path("src"), target = server.path("t");
    write(source, "the new bytes");
    std::atomic<int> looks{0};
    // The check is set for the whole process and captures `looks` and `refuse` by reference. It
    // has to be taken out again before this round ends, or a later upload would call it with both
    // gone.
    set_sync_guard_check([&](Guard guard, SftpClient& client) -> core::Task<core::Result<void>> {
      // This sends a real LSTAT, the kind of request the held stream waits for. A check that
      // answered without asking the server would leave less to see on the wire.
      auto root = co_await client.lstat(guard.remote_root);
      if (!root) co_return core::fail(root.error().text());
      // The count goes up before `refuse` is looked at, so both rounds count alike. The first look
      // passes even in the refusing round, and only the second can stop the commit.
      if (++looks == 2 && refuse) co_return core::fail("path changed during sync; compare again: t");
      co_return core::Result<void>{};
    });
    auto e = new_transfer_entry();
    e->owner.set("own");
    e->spec.set(TransferSpec{TransferDirection::Upload, TransferKind::File, "s", source, target, std::nullopt,
                             std::nullopt, std::nullopt, Guard{server.path(""), server.path(""), "t", {}, {}},
                             std::nullopt});
    auto uploading = core::asio::co_spawn(core::new_task_strand(),
                                          upload_file(e, "transfer://parts", server.client(), source, target, 0,
                                                      TargetCommit::NewOnly, SourceSave::ByCaller),
                                          core::asio::use_future);
    // An upload that waits for its WRITEs' answers before it looks would never finish, as the
    // stream holds them back. After ten seconds the held bytes are let go, so such an upload ends
    // and fails the check on the flag below.
    if (uploading.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      (void)core::block_on(core::run_on(holding->executor(), holding->forward()));  // a client that waits: let it on
    const auto up = uploading.get();
    set_sync_guard_check({});
    EXPECT_TRUE(holding->looked_behind_the_close.load()) << "the last looks waited for the WRITEs' answers";
    EXPECT_EQ(looks.load(), 2);
    EXPECT_EQ(up.ok(), !refuse);
    // The target did not exist before, so its presence shows exactly whether the commit ran. After
    // a refusal all bytes have reached the partial and still nothing bears the target's name.
    EXPECT_EQ(fs::exists(target), !refuse);
    if (!refuse) EXPECT_EQ(read(target), "the new bytes");
  }
}

// Each TEST_P above runs once per server. The suffix comes from the program's name, so a failure
// shows which server it belongs to; GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Servers, RemoteTargets, ::testing::Values(Server::OpenSsh, Server::GreenEnd),
                         [](const auto& info) { return std::string(program_of(info.param).name); });

}  // namespace
}  // namespace pallex::sftp::testing
