// Durability under kill -9: a child saving a growing journal is killed at 200
// random moments; every time transfers.json, with the changes saved beside
// it, loads and holds either the last document the child said it saved or the
// one it was saving, and the next child starts from it. Once with small
// transfers (whole documents written) and once with large ones (their
// changes appended beside the document, and now and then the whole again).
#include "platform/launcher.hpp"
#include "sftp/transfers/records/journal.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace pallex::sftp {
namespace {

constexpr int kKills = 200;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  return out;
}

class JournalDurability : public ::testing::TestWithParam<const char*> {};

TEST_P(JournalDurability, EveryKillLeavesTheOldOrTheNewDocument) {
  pallex::testing::TempDir dir;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);
  std::size_t on_disk = 0;  // tasks in the journal the last child left
  int in_flight_kills = 0;  // kills that caught a save whose document reached the disk unannounced
  int with_changes = 0;     // kills that left changes beside the document
  for (int round = 0; round < kKills; ++round) {
    platform::Launcher launcher(JOURNAL_WRITER_CHILD);
    launcher.arg(dir.path().string()).arg(GetParam()).stdout_mode(platform::Stdio::Pipe);
    auto child = launcher.spawn();
    ASSERT_TRUE(child.ok()) << core::fmt_app_error(child.error());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child->kill();
    const std::string out = read_all(child->stdout_fd());
    child->wait();

    std::size_t announced = on_disk;  // what the journal holds for sure
    std::istringstream lines(out);
    for (std::string word; lines >> word;) {
      std::size_t n = 0;
      ASSERT_TRUE(word == "loaded" || word == "saved") << out;
      lines >> n;
      if (word == "loaded") EXPECT_EQ(n, on_disk) << "the child starts from what the last one left";
      announced = n;
    }
    const std::string text = pallex::testing::read_file(dir / "transfers.json");
    if (announced == 0 && text.empty()) continue;  // killed before its first save
    auto journal = durable::parse_journal(text);
    ASSERT_TRUE(journal.ok()) << "round " << round << ": " << journal.error();
    const auto changes = dir / "transfers.json.changes";
    if (std::filesystem::exists(changes)) {
      ++with_changes;
      auto applied = durable::apply_journal_changes(*journal, text, pallex::testing::read_file(changes));
      ASSERT_TRUE(applied.ok()) << "round " << round << ": " << applied.error();
    }
    const std::size_t held = journal->tasks.size();
    ASSERT_TRUE(held == announced || held == announced + 1)
        << "round " << round << ": the journal holds " << held << " tasks, the child had saved " << announced;
    in_flight_kills += held == announced + 1;
    std::set<std::string> ids;
    for (const auto& t : journal->tasks) ids.insert(t.id);
    EXPECT_EQ(ids.size(), held);
    on_disk = held;
  }
  EXPECT_GT(on_disk, 0u);
  // At most the copy of one killed save is left, and the next start removes it.
  std::size_t temporaries = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir.path()))
    temporaries += item.path().filename() != "transfers.json" && item.path().filename() != "transfers.json.changes";
  EXPECT_LE(temporaries, 1u);
  if (std::string(GetParam()) == "large") EXPECT_GT(with_changes, 0) << "no kill found changes beside the document";
  std::printf("%zu transfers journalled; %d kills came after a save the child had not announced yet; %d left changes\n",
              on_disk, in_flight_kills, with_changes);
}

INSTANTIATE_TEST_SUITE_P(Transfers, JournalDurability, ::testing::Values("small", "large"));

}  // namespace
}  // namespace pallex::sftp
