// Saving transfers.json from the registry and loading it at start-up: the
// restore rules, a save skipped when nothing changed, a failed write reported
// until a later one succeeds, and a journal that cannot be loaded moved aside.
#include "journal_fixture.hpp"

#include <sys/stat.h>

#include <fstream>

namespace pallex::sftp::testing {
namespace {

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(JournalTest, WithoutAJournalTheFirstSaveCreatesItPrivatelyAndAnUnchangedOneIsNotRewritten) {
  ASSERT_TRUE(load_.usable);
  EXPECT_EQ(load_.restored, 0u);
  EXPECT_FALSE(load_.error);
  EXPECT_EQ(current_transfer_limits(), Limits{});
  EXPECT_FALSE(transfers_health());
  EXPECT_FALSE(std::filesystem::exists(journal())) << "loading writes nothing";

  auto [id, entry] = add_transfer();
  ASSERT_TRUE(save_transfer_journal().ok());
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t first = inode_of(journal());
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(inode_of(journal()), first) << "an unchanged document is not written again";

  entry->transferred = 10;
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_NE(inode_of(journal()), first);
  auto j = durable::parse_journal(journal_text());
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->tasks.size(), 1u);
  EXPECT_EQ(j->tasks[0].id, id);
  EXPECT_EQ(j->tasks[0].transferred, 10u);
  // Only the journal is left in the folder: no temporary copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(JournalTest, EntriesWithoutSpecAreLeftOutAndEveryFieldComesBack) {
  register_new_transfer();  // no TransferSpec yet
  auto [id, entry] = add_transfer("s9", "b.bin");
  entry->presentation.set(Presentation{TransferPriority::Preview, Options{true, true, false}, "g", "h", "H", "t", "p"});
  entry->details.set({{"/remote/b.bin", std::nullopt, PathOutcome::Failed, "x"}});
  entry->upload_baselines.set({{"/local/b.bin", UploadBaseline{{5, 6, 7}, "/remote/b.bin", false, true, 2}}});
  entry->transferred = 3;
  entry->total = 9;
  entry->error.set("boom");
  entry->prepared = true;
  entry->managed = true;
  ASSERT_TRUE(save_transfer_journal().ok());

  clear_transfer_registry();
  const auto reload = load_transfer_journal_from(dir_.path());
  ASSERT_TRUE(reload.usable);
  EXPECT_EQ(reload.restored, 1u);
  auto back = lookup_transfer(id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->spec.copy(), entry->spec.copy());
  EXPECT_EQ(back->presentation.copy(), entry->presentation.copy());
  EXPECT_EQ(back->owner.copy(), entry->owner.copy());
  EXPECT_EQ(back->details.copy(), entry->details.copy());
  EXPECT_EQ(back->upload_baselines.copy(), entry->upload_baselines.copy());
  EXPECT_EQ(back->transferred.load(), 3u);
  EXPECT_EQ(back->total.load(), 9u);
  EXPECT_EQ(back->error.copy(), "boom");
  EXPECT_TRUE(back->prepared.load());
  EXPECT_TRUE(back->managed.load());
  EXPECT_TRUE(back->waiting_for_connection.load()) << "a transfer that was moving comes back waiting";
}

TEST(JournalRestore, FlagsComeBackByTheRestoreRules) {
  struct Case {
    bool done, paused, waiting, cancelled;
    // what the entry gets
    bool e_done, e_cancel, e_pause, e_waiting;
    std::optional<std::string> e_error;
  };
  const std::vector<Case> cases = {
      {true, false, false, false, true, false, false, false, "stored"},
      {false, true, false, false, false, false, true, false, "stored"},
      {false, false, false, false, false, false, false, true, "stored"},
      {false, true, true, false, false, false, false, true, "stored"},
      {false, true, true, true, true, true, false, false, "cancelled"},
      {true, false, true, false, true, false, false, false, "stored"},
      {false, false, false, true, true, true, false, false, "cancelled"},
  };
  for (const auto& c : cases) {
    durable::Task t;
    t.id = "t";
    t.done = c.done;
    t.paused = c.paused;
    t.waiting = c.waiting;
    t.cancelled = c.cancelled;
    t.error = "stored";
    const auto e = restore_journal_task(t);
    SCOPED_TRACE(::testing::Message() << "done " << c.done << " paused " << c.paused << " waiting " << c.waiting
                                      << " cancelled " << c.cancelled);
    EXPECT_EQ(e->done.load(), c.e_done);
    EXPECT_EQ(e->cancelled(), c.e_cancel);
    EXPECT_EQ(e->paused(), c.e_pause);
    EXPECT_EQ(e->waiting_for_connection.load(), c.e_waiting);
    EXPECT_EQ(e->error.copy(), c.e_error);
    EXPECT_FALSE(e->running.load() || e->queued.load());
  }
}

TEST_F(JournalTest, TheFirstTaskOfAnIdWinsAndARegisteredIdIsKept) {
  auto [kept_id, kept] = add_transfer("live");
  durable::Journal j;
  durable::Task a;
  a.id = "dup";
  a.owner = "first";
  durable::Task b = a;
  b.owner = "second";
  durable::Task c;
  c.id = kept_id;
  c.owner = "from the file";
  j.tasks = {a, b, c};
  std::ofstream(journal()) << durable::serialize_journal(j);
  const auto reload = load_transfer_journal_from(dir_.path());
  EXPECT_EQ(reload.restored, 1u);
  EXPECT_EQ(lookup_transfer("dup")->owner.copy(), "first");
  EXPECT_EQ(lookup_transfer(kept_id), kept);
}

TEST_F(JournalTest, AJournalThatDoesNotLoadIsMovedAsideAndTheQueueGoesOnWritable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":2,"limits":{},"tasks":[]})", "error.fallback: unsupported transfer journal version"},
      {R"({"version":1,"limits":{"globalConcurrency":0},"tasks":[]})",
       "error.fallback: concurrency limits must be global 1–32 and per host 1–16"},
      {R"({"version":1,"limits":{"bytesPerSecond":1000000000001},"tasks":[]})", "error.fallback: rate limit is too large"},
      {R"({"version":1,"limits":{},"tasks":[]}{})", "error.fallback: read transfer journal: "},
      {R"({"version":1,"version":1,"limits":{},"tasks":[]})", "error.fallback: read transfer journal: duplicate field `version`"},
      {R"({"version":1,"limits":{"hostConcurrency":2},"tasks":[{"id":"x"}]})", "error.fallback: read transfer journal: missing field"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    for (const auto& item : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(item.path());
    std::ofstream(journal()) << text;
    ::testing::internal::CaptureStderr();
    const auto load = load_transfer_journal_from(dir_.path());
    const std::string printed = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(load.usable);
    EXPECT_EQ(load.restored, 0u);
    EXPECT_EQ(current_transfer_limits(), Limits{}) << "a journal that does not load installs none of its limits";
    ASSERT_TRUE(load.moved_to);
    EXPECT_TRUE(load.moved_to->filename().string().starts_with("transfers.json.unreadable-2")) << *load.moved_to;
    EXPECT_EQ(pallex::testing::read_file(*load.moved_to), text) << "the unreadable journal is kept as it was";
    ASSERT_TRUE(load.error);
    EXPECT_TRUE(load.error->starts_with(reason)) << *load.error;
    EXPECT_NE(load.error->find(load.moved_to->string()), std::string::npos) << "the error says where the file went";
    EXPECT_EQ(transfers_health(), load.error);
    EXPECT_EQ(printed, "Transfer journal unavailable: " + *load.error + "\n");

    add_transfer();
    ASSERT_TRUE(save_transfer_journal().ok());
    auto fresh = durable::parse_journal(journal_text());
    ASSERT_TRUE(fresh.ok()) << "the new journal is written beside the old one";
    EXPECT_EQ(fresh->tasks.size(), 1u);
    clear_transfer_registry();
  }
}

TEST_F(JournalTest, AFolderInTheJournalsPlaceIsMovedAsideToo) {
  std::filesystem::create_directories(journal() / "inner");
  ::testing::internal::CaptureStderr();
  const auto load = load_transfer_journal_from(dir_.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(load.error);
  EXPECT_NE(load.error->find("read transfer journal: Is a directory"), std::string::npos) << *load.error;
  ASSERT_TRUE(load.moved_to);
  EXPECT_TRUE(std::filesystem::is_directory(*load.moved_to / "inner"));
  EXPECT_TRUE(save_transfer_journal().ok());
}

TEST_F(JournalTest, AFailedWriteIsReportedUntilAWriteSucceedsAndLeavesTheOldJournal) {
  auto [id, entry] = add_transfer();
  ASSERT_TRUE(save_transfer_journal().ok());
  const std::string before = journal_text();
  // A folder in the journal's place: the new copy cannot be renamed over it.
  std::filesystem::rename(journal(), dir_ / "kept.json");
  std::filesystem::create_directories(journal() / "inner");
  entry->transferred = 5;
  auto failed = save_transfer_journal();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*failed.error().detail, "write transfer journal " + journal().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(transfers_health(), core::fmt_app_error(failed.error()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "no temporary copy is left";

  std::filesystem::remove_all(journal());
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_FALSE(transfers_health()) << "a write that succeeds clears the failure";
  EXPECT_NE(journal_text(), before);
  EXPECT_EQ(pallex::testing::read_file(dir_ / "kept.json"), before);
}

TEST_F(JournalTest, StaleTemporaryCopiesAreRemovedAtLoadAndNothingElse) {
  std::ofstream(dir_ / "transfers.json.tmpab12cd") << "half";
  std::ofstream(dir_ / "transfers.json.tmp-not-ours") << "x";
  std::ofstream(dir_ / "other.tmpab12cd") << "x";
  load_transfer_journal_from(dir_.path());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "transfers.json.tmpab12cd"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "transfers.json.tmp-not-ours"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "other.tmpab12cd"));
}

}  // namespace
}  // namespace pallex::sftp::testing
