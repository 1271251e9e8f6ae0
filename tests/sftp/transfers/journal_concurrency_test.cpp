// Saves from many threads at once: every one succeeds, the journal on disk is
// always a whole document, once a save has returned the journal holds that
// caller's change (a document never gives way to an older one), and saves
// asked while a write runs share the next write instead of writing one each.
#include "journal_fixture.hpp"

#include <atomic>
#include <thread>

namespace pallex::sftp::testing {
namespace {

constexpr int kThreads = 8;
constexpr std::uint64_t kSteps = 40;

TEST_F(JournalTest, ConcurrentSavesNeverLoseAReturnedChange) {
  std::vector<std::pair<std::string, std::shared_ptr<TransferEntry>>> transfers;
  for (int i = 0; i < kThreads; ++i) transfers.push_back(add_transfer("s", "f" + std::to_string(i)));
  ASSERT_TRUE(save_transfer_journal().ok());

  const JournalWrites before = transfer_journal_writes();
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing)
      if (!durable::parse_journal(journal_text()).ok()) ++torn;
  });
  std::atomic<int> failures{0}, lost{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      const auto& [id, entry] = transfers[t];
      for (std::uint64_t step = 1; step <= kSteps; ++step) {
        entry->transferred = step;
        if (!save_transfer_journal().ok()) {
          ++failures;
          continue;
        }
        auto j = durable::parse_journal(journal_text());
        if (!j.ok()) continue;  // counted by the reader
        for (const auto& task : j->tasks)
          if (task.id == id && task.transferred < step) ++lost;
      }
    });
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "a reader only ever sees a whole document";
  EXPECT_EQ(lost.load(), 0) << "after its save returned, a caller's change is on disk";
  const std::uint64_t saves = kThreads * kSteps;
  const std::uint64_t written = transfer_journal_writes().documents - before.documents;
  // How often saves meet a running write depends on how the threads are
  // scheduled (on a loaded machine under a sanitizer about half of them
  // do); a write for each save would make every one of them a document.
  EXPECT_LE(written, saves * 3 / 4) << "saves coalesce: " << written << " documents written for " << saves << " saves";
  auto j = durable::parse_journal(journal_text());
  ASSERT_TRUE(j.ok());
  for (const auto& task : j->tasks) EXPECT_EQ(task.transferred, kSteps) << task.id;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "no temporary copy is left";
}

}  // namespace
}  // namespace pallex::sftp::testing
