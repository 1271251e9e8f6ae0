// Saving transfers.json from the registry and loading it at start-up: the
// restore rules, a save skipped when nothing changed, a failed write reported
// until a later one succeeds, and a journal that cannot be loaded moved aside.
#include "journal_fixture.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/journal/journal_state.hpp"
#include "sftp/transfers/registry/partial_cleanups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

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

TEST_F(JournalTest, OnlyTheTasksThatChangedAreWrittenAnewAndAForgottenOneLeavesTheDocument) {
  std::vector<std::shared_ptr<TransferEntry>> entries;
  std::string gone;
  for (int i = 0; i < 50; ++i) {
    auto [id, entry] = add_transfer("s1", "f" + std::to_string(i));
    entries.push_back(entry);
    if (i == 7) gone = id;
  }
  ASSERT_TRUE(save_transfer_journal().ok());
  const JournalWrites first = transfer_journal_writes();
  entries[3]->transferred = 99;
  entries[4]->add_detail(PathResult{"/remote/f4", std::nullopt, core::PathOutcome::Failed, "no"});
  (void)remove_transfer(gone);
  ASSERT_TRUE(save_transfer_journal().ok());
  const JournalWrites second = transfer_journal_writes();
  EXPECT_EQ(second.documents - first.documents, 1u);
  EXPECT_EQ(second.task_texts - first.task_texts, 2u) << "the 47 tasks that did not change keep their text";
  auto j = durable::parse_journal(journal_text());
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->tasks.size(), 49u);
  std::vector<durable::Task> expected = collect_journal_tasks(snapshot_transfer_registry());
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(j->tasks.begin(), j->tasks.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(j->tasks, expected) << "kept texts and new ones make the document the registry describes";
}

// The writer keeps a task's text while nothing of its entry changed: every
// way of changing an entry reaches the next save, and reading one does not
// make its text be written anew.
TEST_F(JournalTest, EveryChangeOfAnEntryReachesTheNextSaveAndAReadLeavesItsText) {
  auto [id, entry] = add_transfer();
  ASSERT_TRUE(save_transfer_journal().ok());
  const auto saved_task = [&] {
    auto j = durable::parse_journal(journal_text());
    return j.ok() && j->tasks.size() == 1 ? std::optional(j->tasks[0]) : std::nullopt;
  };
  TransferEntry& e = *entry;
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"spec changed in place", [&] { e.spec.with([](std::optional<TransferSpec>& s) { s->local_path = "/local/b"; }); }},
      {"spec replaced", [&] { e.spec.set(file_spec("s2", "/local/c", "/remote/c")); }},
      {"presentation", [&] { e.presentation.with([](Presentation& p) { p.host_name = "new host"; }); }},
      {"owner", [&] { e.owner.set("other-owner"); }},
      {"upload record",
       [&] { e.upload_baselines.with([](UploadBaselines& u) { u["/remote/c"] = UploadBaseline{{1, 2, 3}, "/local/c", true}; }); }},
      {"outcome", [&] { e.set_outcome(true, "failed: no"); }},
      {"detail", [&] { e.add_detail(PathResult{"/remote/c", std::nullopt, PathOutcome::Failed, "no"}); }},
      {"total", [&] { e.total = 77; }},
      {"pause", [&] { e.pause->store(true); }},
      {"cancel", [&] { e.cancel->store(true); }},
      {"waiting", [&] { e.waiting_for_connection = true; }},
      {"prepared", [&] { e.prepared = true; }},
      {"managed", [&] { e.managed = true; }},
  };
  for (const auto& [what, change] : changes) {
    change();
    ASSERT_TRUE(save_transfer_journal().ok()) << what;
    EXPECT_EQ(saved_task(), journal_task_of(id, e)) << what;
  }
  const JournalWrites before = transfer_journal_writes();
  (void)e.spec.with([](const std::optional<TransferSpec>& s) { return s->local_path; });
  (void)e.upload_baselines.with([](const UploadBaselines& u) { return u.size(); });
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(transfer_journal_writes().task_texts, before.task_texts) << "a read changes nothing";
  EXPECT_EQ(transfer_journal_writes().documents, before.documents);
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

// Whether the writer keeps the text of the task `id` (it lets go of a
// finished one once it is on disk).
bool text_kept(const std::string& id) {
  for (const auto& [address, kept] : detail::journal_state().task_texts)
    if (kept.id == id) return !kept.text.empty();
  return false;
}

// A finished transfer the user keeps costs the writer no text once it is on
// disk, and every whole write still holds it as its entry stands then,
// whether it stayed finished or was started again.
TEST_F(JournalTest, AFinishedTasksTextIsLetGoOnceOnDiskAndWholeWritesStillHoldIt) {
  auto [done_id, done] = add_transfer("s1", "done.txt");
  auto [failed_id, failed] = add_transfer("s1", "failed.txt");
  auto [moving_id, moving] = add_transfer("s1", "moving.txt");
  done->transferred = 40;
  done->set_outcome(true, std::nullopt);
  failed->set_outcome(true, "failed: no");
  failed->add_detail(PathResult{"/remote/failed.txt", std::nullopt, PathOutcome::Failed, "no"});
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_FALSE(text_kept(done_id));
  EXPECT_FALSE(text_kept(failed_id));
  EXPECT_TRUE(text_kept(moving_id));
  const auto saved = [&] {
    auto j = durable::parse_journal(journal_text());
    EXPECT_TRUE(j.ok());
    std::map<std::string, durable::Task> out;
    if (j.ok())
      for (auto& t : j->tasks) out.emplace(t.id, std::move(t));
    return out;
  };
  const auto live = [&] {
    std::map<std::string, durable::Task> out;
    for (auto& t : collect_journal_tasks(snapshot_transfer_registry())) out.emplace(t.id, std::move(t));
    return out;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"another task moved", [&] { moving->transferred = 7; }},
      {"a finished one started again", [&] {
         failed->set_outcome(false, std::nullopt);
         failed->transferred = 3;
       }},
      {"it finished again", [&] { failed->set_outcome(true, std::nullopt); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    ASSERT_TRUE(save_transfer_journal().ok()) << what;
    EXPECT_EQ(saved(), live()) << what;
  }
  EXPECT_FALSE(text_kept(done_id));
  EXPECT_FALSE(text_kept(failed_id));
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
  const auto load = load_quietly();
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

// A write that stops part of the way through the document (at the file size
// limit) keeps the old journal, and the next save writes the new one whole.
TEST_F(JournalTest, AWriteThatFailsPartOfTheWayLeavesTheOldJournal) {
  auto [id, entry] = add_transfer();
  ASSERT_TRUE(save_transfer_journal().ok());
  const std::string before = journal_text();
  entry->details.set(std::vector<PathResult>(2000, PathResult{"/remote/a.txt", std::nullopt, PathOutcome::Failed, "no"}));
  {
    pallex::testing::FileSizeLimit limit(before.size() + 1000);
    ASSERT_TRUE(limit.set());
    auto failed = save_transfer_journal();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(*failed.error().detail, "write transfer journal " + journal().string() + ": " + core::errno_message(EFBIG));
  }
  EXPECT_EQ(journal_text(), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "no temporary copy is left";
  ASSERT_TRUE(save_transfer_journal().ok()) << "the document is written again once it can be";
  auto j = durable::parse_journal(journal_text());
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->tasks.size(), 1u);
  EXPECT_EQ(j->tasks[0], journal_task_of(id, *entry));
}

// The document written piece by piece, kept texts and new ones, is byte for
// byte the one serialize_journal makes of the same tasks (in id order), limits
// and cleanups.
TEST_F(JournalTest, TheSavedBytesAreTheWholeDocumentsBytes) {
  const Limits limits{3, 2, 1000, 500};
  ASSERT_TRUE(apply_transfer_limits(limits).ok());
  std::vector<std::shared_ptr<TransferEntry>> entries;
  for (int i = 0; i < 5; ++i) entries.push_back(add_transfer("s1", "f" + std::to_string(i)).second);
  const auto expected = [&] {
    durable::Journal j;
    j.limits = limits;
    j.tasks = collect_journal_tasks(snapshot_transfer_registry());
    std::sort(j.tasks.begin(), j.tasks.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    j.cleanups = owed_cleanup_records();
    return durable::serialize_journal(j);
  };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"first save", [] {}},
      {"one task changed", [&] { entries[2]->transferred = 42; }},
      {"details and upload records",
       [&] {
         entries[0]->add_detail(PathResult{"/remote/f0", std::nullopt, PathOutcome::Failed, "na\"me \"x\""});
         entries[4]->upload_baselines.set({{"/local/f4", UploadBaseline{{5, 6, 7}, "/remote/f4", false, true, 2}}});
       }},
      {"a cleanup owed", [&] { add_owed_cleanup(PartialCleanup{"h1", "s1", {"/remote/.f1.part"}}); }},
      {"no task left", [&] { clear_transfer_registry(); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    ASSERT_TRUE(save_transfer_journal().ok()) << what;
    EXPECT_EQ(journal_text(), expected()) << what;
  }
}

// A journal large enough that its saves append their changes beside it: 150
// tasks with long paths (about 2 KiB of text each).
class JournalChangesTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    for (int i = 0; i < 150; ++i) entries_.push_back(add_transfer("s1", std::string(1000, 'p') + std::to_string(i)));
    ASSERT_TRUE(save_transfer_journal().ok());
    ASSERT_GE(std::filesystem::file_size(journal()), kJournalChangesMinBytes);
    ASSERT_FALSE(std::filesystem::exists(changes()));
  }
  std::filesystem::path changes() const { return dir_ / "transfers.json.changes"; }
  // The tasks a start-up would restore now, by id, in a registry of their own
  // (the live entries come back afterwards; the journal's state starts afresh).
  std::map<std::string, durable::Task> restored() {
    clear_transfer_registry();
    const auto load = load_transfer_journal_from(dir_.path());
    EXPECT_TRUE(load.usable && !load.error) << load.error.value_or("");
    auto out = by_id(collect_journal_tasks(snapshot_transfer_registry()));
    clear_transfer_registry();
    insert_new_transfer_entries({entries_.begin(), entries_.end()});
    return out;
  }
  // The live tasks as a start-up would restore them from a whole document.
  std::map<std::string, durable::Task> live() {
    std::vector<durable::Task> tasks;
    for (const auto& t : collect_journal_tasks(snapshot_transfer_registry()))
      tasks.push_back(*journal_task_of(t.id, *restore_journal_task(t)));
    return by_id(std::move(tasks));
  }
  // Replaces the live entry `index` by another under the same id, restored
  // from its task, with `transferred` bytes; the replacement.
  std::shared_ptr<TransferEntry> replace_under_its_id(std::size_t index, std::uint64_t transferred) {
    auto& [id, entry] = entries_[index];
    auto replacement = restore_journal_task(*journal_task_of(id, *entry));
    replacement->transferred = transferred;
    (void)remove_transfer(id);
    EXPECT_EQ(insert_new_transfer_entries({{id, replacement}}), 1u);
    entry = replacement;
    return replacement;
  }
  static std::map<std::string, durable::Task> by_id(std::vector<durable::Task> tasks) {
    std::map<std::string, durable::Task> out;
    for (auto& t : tasks) out.emplace(t.id, std::move(t));
    return out;
  }
  std::vector<std::pair<std::string, std::shared_ptr<TransferEntry>>> entries_;
};

// One change of one task costs a line of about that task's size, not the
// document again; the load restores the document with its changes applied.
TEST_F(JournalChangesTest, ASaveAfterOneChangeWritesOnlyThatChange) {
  const auto before = transfer_journal_writes();
  const std::string document = journal_text();
  entries_[7].second->transferred = 4096;
  ASSERT_TRUE(save_transfer_journal().ok());
  const auto after = transfer_journal_writes();
  EXPECT_EQ(after.documents, before.documents) << "the whole document was written again";
  EXPECT_EQ(after.changes, before.changes + 1);
  EXPECT_LT(after.bytes - before.bytes, 4096u) << "more than the one task's text was written";
  EXPECT_EQ(journal_text(), document);

  // A transfer gone, and a new one, in one save.
  (void)remove_transfer(entries_[3].first);
  entries_.erase(entries_.begin() + 3);
  entries_.push_back(add_transfer("s2", "new.txt"));
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(transfer_journal_writes().documents, before.documents);
  EXPECT_EQ(restored(), live());

  // An entry replaced by another under the same id in one save: the task stays.
  ASSERT_TRUE(save_transfer_journal().ok());  // the load above started the journal's state afresh
  const auto settled = transfer_journal_writes();
  replace_under_its_id(5, 777);
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(transfer_journal_writes().documents, settled.documents);
  EXPECT_EQ(transfer_journal_writes().changes, settled.changes + 1);
  EXPECT_EQ(restored(), live());
}

// A save asked for one transfer's change (a worker's end) looks at that
// transfer alone and writes its line; another transfer's change goes with
// the next save that names none. A named transfer the writer has no text of
// (new, or replaced under its id) makes the write look at every one.
TEST_F(JournalChangesTest, ASaveForOneTransferLooksAtItAloneAndTheNextSaveOfAllTakesTheRest) {
  const auto saved_for = [](std::shared_ptr<TransferEntry> entry) {
    auto ticket = request_transfer_journal_save(std::move(entry));
    ASSERT_TRUE(ticket.ok());
    ASSERT_TRUE(core::block_on(transfer_journal_saved(*ticket)).ok());
  };
  const auto before = transfer_journal_writes();
  entries_[7].second->transferred = 4096;
  entries_[7].second->set_outcome(true, std::nullopt);
  entries_[9].second->transferred = 55;
  saved_for(entries_[7].second);
  const auto after = transfer_journal_writes();
  EXPECT_EQ(after.looked_at - before.looked_at, 1u);
  EXPECT_EQ(after.changes, before.changes + 1);
  EXPECT_EQ(after.documents, before.documents);
  auto on_disk = restored();
  EXPECT_EQ(on_disk.at(entries_[7].first).transferred, 4096u);
  EXPECT_TRUE(on_disk.at(entries_[7].first).done);
  EXPECT_EQ(on_disk.at(entries_[9].first).transferred, 0u) << "a transfer not named was written";

  ASSERT_TRUE(save_transfer_journal().ok());  // the load above started the journal's state afresh
  entries_[9].second->transferred = 56;
  saved_for(entries_[7].second);
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(restored(), live());

  // A new transfer, and one replaced under its id, named: both are written,
  // and the replaced one's task is there once.
  ASSERT_TRUE(save_transfer_journal().ok());
  entries_.push_back(add_transfer("s2", "new.txt"));
  entries_.back().second->transferred = 3;
  saved_for(entries_.back().second);
  const auto replacement = replace_under_its_id(5, 777);
  const auto looked = transfer_journal_writes().looked_at;
  saved_for(replacement);
  EXPECT_GE(transfer_journal_writes().looked_at - looked, entries_.size());
  EXPECT_EQ(restored(), live());

  // A named transfer that lost its TransferSpec leaves the document.
  ASSERT_TRUE(save_transfer_journal().ok());
  entries_[2].second->spec.set(std::nullopt);
  saved_for(entries_[2].second);
  EXPECT_EQ(restored().count(entries_[2].first), 0u);
}

// Changes that add up to the document's size, or a change of the limits, are
// taken into one whole write, and the changes file goes.
TEST_F(JournalChangesTest, ChangesAsLargeAsTheDocumentOrNewLimitsMakeOneWholeWrite) {
  const auto before = transfer_journal_writes();
  std::size_t saves = 0;
  while (transfer_journal_writes().documents == before.documents && saves < 1000) {
    entries_[saves % entries_.size()].second->transferred = saves + 1;
    ASSERT_TRUE(save_transfer_journal().ok());
    ++saves;
  }
  EXPECT_EQ(transfer_journal_writes().documents, before.documents + 1);
  EXPECT_GT(saves, 100u) << "whole writes came before the changes added up to the document";
  EXPECT_FALSE(std::filesystem::exists(changes()));
  EXPECT_EQ(restored(), live());

  ASSERT_TRUE(save_transfer_journal().ok());  // the first save after a load writes whole
  entries_[0].second->transferred = 99;
  ASSERT_TRUE(save_transfer_journal().ok());
  ASSERT_TRUE(std::filesystem::exists(changes()));
  ASSERT_TRUE(apply_transfer_limits(Limits{3, 2, 0, 0}).ok());
  const auto documents = transfer_journal_writes().documents;
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(transfer_journal_writes().documents, documents + 1);
  EXPECT_FALSE(std::filesystem::exists(changes()));
  EXPECT_EQ(restored(), live());
  EXPECT_EQ(current_transfer_limits(), (Limits{3, 2, 0, 0}));
}

// A finished task's change goes beside the document as a line and its text
// is let go; the whole write that follows still holds it.
TEST_F(JournalChangesTest, AFinishedTaskLetGoAfterItsLineIsInTheNextWholeWrite) {
  const auto before = transfer_journal_writes();
  entries_[5].second->transferred = 11;
  entries_[5].second->set_outcome(true, std::nullopt);
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(transfer_journal_writes().documents, before.documents);
  EXPECT_FALSE(text_kept(entries_[5].first));
  ASSERT_TRUE(apply_transfer_limits(Limits{3, 2, 0, 0}).ok());  // a whole write
  ASSERT_TRUE(save_transfer_journal().ok());
  EXPECT_EQ(transfer_journal_writes().documents, before.documents + 1);
  EXPECT_EQ(restored(), live());
}

// What a kill can leave: a last line cut off (the save never returned) is
// left out, and so are changes that follow another document (a whole write
// renamed into place before the old changes went). A whole line that is not
// changes is a journal that cannot be loaded: both files are moved aside.
TEST_F(JournalChangesTest, ALoadLeavesOutACutLineAndChangesOfAnotherDocumentAndMovesAsideBadOnes) {
  entries_[1].second->transferred = 1;
  ASSERT_TRUE(save_transfer_journal().ok());
  const auto saved = live();
  const std::string good = pallex::testing::read_file(changes());
  std::ofstream(changes(), std::ios::app) << R"({"tasks":[],"removed":[")" << entries_[2].first;
  EXPECT_EQ(restored(), saved) << "a cut line was applied";

  std::ofstream(changes(), std::ios::trunc) << R"({"bytes":12,"digest":"0000000000000000"})" << "\n"
                                            << R"({"tasks":[],"removed":[")" << entries_[2].first << "\"]}\n";
  entries_[1].second->transferred = 0;  // the document alone
  EXPECT_EQ(restored(), live()) << "changes that follow another document were applied";

  std::ofstream(changes(), std::ios::trunc) << good << "{\"tasks\":7}\n";
  clear_transfer_registry();
  const auto load = load_quietly();
  ASSERT_TRUE(load.error);
  EXPECT_NE(load.error->find("read transfer journal changes"), std::string::npos) << *load.error;
  ASSERT_TRUE(load.moved_to);
  EXPECT_TRUE(std::filesystem::exists(load.moved_to->string() + ".changes"));
  EXPECT_FALSE(std::filesystem::exists(changes()));
  EXPECT_EQ(load.restored, 0u);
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
