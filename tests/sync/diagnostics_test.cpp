// sftp-sync.jsonl: the line format, rotation at its size limit, failures that
// only cost the line, and appends from many threads at once.
#include "core/clock.hpp"
#include "core/json_record.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/diagnostics/sync_diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pallex::sync {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Checks the diagnostics log by its effects: the exact text of a formatted event, the files an
// append leaves on disk, and what goes to stderr. The fixture gives each of its tests a fresh
// temporary folder and its own log object. The last two tests go through the process-wide log
// instead, whose path outlives a test, so their order matters. Files are read back whole and split
// at line ends, so a line count shows where an append landed.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(pallex::testing::read_file(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DiagnosticsLog : public ::testing::Test {
 protected:
  fs::path rotated() const { return path_.string() + ".1"; }
  // A file of `bytes` bytes that ends with a line end.
  void fill(const fs::path& p, std::size_t bytes) {
    // `bytes` must be at least 1, or the subtraction wraps. The parent folder must exist, because
    // a failed open goes unnoticed here. An existing file is truncated, and the temporary stream
    // closes at the end of the statement, so the size is final before the next append.
    std::ofstream(p, std::ios::binary) << std::string(bytes - 1, 'x') << '\n';
  }

  pallex::testing::TempDir dir_;
  // Members are built in this order: the path needs the folder and the log needs the path. Nothing
  // creates "logs" here, so each test decides what the log finds there.
  const fs::path path_ = dir_ / "logs" / "sftp-sync.jsonl";
  SyncDiagnosticsLog log_{path_};
};

TEST(DiagnosticsLine, KeysComeInByteOrderAtEveryLevel) {
  EXPECT_EQ(format_sync_diagnostic("sync-rule:r1", "watch_poll_failed",
                                   core::RecordJson{{"reason", "watch_poll_timeout"}, {"helperReason", nullptr}}, 17),
            R"({"details":{"helperReason":null,"reason":"watch_poll_timeout"},"event":"watch_poll_failed",)"
            R"("operation":"sync-rule:r1","timeMs":17})");
  EXPECT_EQ(format_sync_diagnostic("op", "watch_started", core::RecordJson::object(), 0),
            R"({"details":{},"event":"watch_started","operation":"op","timeMs":0})");
  EXPECT_EQ(format_sync_diagnostic("op", "watch_started", nullptr, 0),
            R"({"details":{},"event":"watch_started","operation":"op","timeMs":0})");
  // Text that is not UTF-8 never costs the line.
  EXPECT_EQ(format_sync_diagnostic("op\xff", "e", core::RecordJson{{"b", 1}, {"a", {{"z", 2}, {"y", 3}}}}, 5),
            "{\"details\":{\"a\":{\"y\":3,\"z\":2},\"b\":1},\"event\":\"e\",\"operation\":\"op\xEF\xBF\xBD\",\"timeMs\":5}");
}

TEST_F(DiagnosticsLog, AppendsOneLinePerEventAndMakesItsFolder) {
  const auto before = core::unix_time_ms();
  log_.append("sync-rule:a", "watch_started", core::RecordJson::object());
  log_.append("sync-rule:a", "remote_scan",
              core::RecordJson{{"mode", "full"}, {"reason", "initial_inventory"}, {"watchEnabled", true}});
  const auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 2u);
  auto first = core::parse_record_json(lines[0]);
  ASSERT_TRUE(first) << lines[0];
  EXPECT_GE((*first)["timeMs"].get<std::uint64_t>(), before);
  EXPECT_LE((*first)["timeMs"].get<std::uint64_t>(), core::unix_time_ms());
  // Only the start is compared, because the line ends with the time, which differs on each run.
  EXPECT_TRUE(lines[1].starts_with(
      R"({"details":{"mode":"full","reason":"initial_inventory","watchEnabled":true},"event":"remote_scan",)"));
}

TEST_F(DiagnosticsLog, RotatesOnlyOnceTheFileHoldsTheLimit) {
  fs::create_directories(path_.parent_path());
  // The size is judged before the append: at one byte under the limit the new line still goes into
  // this file, which then holds the filler line and the event, two lines.
  fill(path_, kDiagnosticsRotateBytes - 1);
  log_.append("op", "watch_started", {});
  EXPECT_FALSE(fs::exists(rotated()));
  EXPECT_EQ(lines_of(path_).size(), 2u);

  fill(path_, kDiagnosticsRotateBytes);
  fill(rotated(), 10);
  log_.append("op", "watch_started", {});
  // The full file replaced the older one, and the line started a new file.
  EXPECT_EQ(fs::file_size(rotated()), kDiagnosticsRotateBytes);
  EXPECT_EQ(lines_of(path_).size(), 1u);
}

TEST_F(DiagnosticsLog, AFailureDropsTheLineSaysSoOnceAndTheNextAppendTriesAgain) {
  fs::create_directories(path_.parent_path());
  fill(path_, kDiagnosticsRotateBytes);
  // A file cannot be renamed onto a folder, so this makes the rotation fail while the log itself
  // stays writable.
  fs::create_directory(rotated());
  CaptureStderr();
  log_.append("op", "watch_started", {});
  EXPECT_EQ(GetCapturedStderr(), std::string(kDiagnosticsUnavailable) + "Is a directory (os error 21)\n");
  EXPECT_EQ(fs::file_size(path_), kDiagnosticsRotateBytes) << "the current log was left as it was";
  EXPECT_TRUE(fs::is_directory(rotated()));

  // With the obstacle gone the same log object must rotate: one line in the current file means the
  // full one was moved away.
  fs::remove(rotated());
  CaptureStderr();
  log_.append("op", "watch_started", {});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(lines_of(path_).size(), 1u);
}

TEST_F(DiagnosticsLog, AFolderThatCannotBeMadeCostsTheLine) {
  std::ofstream(dir_ / "logs") << "a file where the folder goes";
  CaptureStderr();
  log_.append("op", "watch_started", {});
  EXPECT_TRUE(GetCapturedStderr().starts_with(kDiagnosticsUnavailable));
}

TEST_F(DiagnosticsLog, LinesFromManyThreadsNeverInterleaveAndRotateOnce) {
  constexpr int kThreads = 8, kLines = 500;
  const std::string padding(100, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log_.append("sync-rule:" + std::to_string(t), "remote_scan", core::RecordJson{{"i", i}, {"pad", padding}});
    });
  for (auto& thread : threads) thread.join();
  // 4,000 lines of about 170 bytes: more than one limit's worth, less than two.
  ASSERT_TRUE(fs::exists(rotated()));
  std::size_t count = 0;
  // Both files count towards the total. A second rotation would replace the first rotated file,
  // and its lines would be missing from the 4,000.
  for (const auto& file : {rotated(), path_}) {
    for (const auto& line : lines_of(file)) {
      EXPECT_TRUE(core::parse_record_json(line)) << line;
      ++count;
    }
  }
  EXPECT_EQ(count, std::size_t(kThreads * kLines));
}

// Needs a process in which no path has been set. The next test sets one and nothing here clears
// it, so in a shared process this test has to run first.
TEST(ProcessDiagnosticsLog, WithoutALogFolderNothingIsWrittenOrSaid) {
  CaptureStderr();
  for (int i = 0; i < 3; ++i) append_sync_diagnostic("op", "watch_started", {});
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(ProcessDiagnosticsLog, ThePathIsSetOnce) {
  pallex::testing::TempDir dir;
  set_sync_diagnostics_path(dir / "first.jsonl");
  set_sync_diagnostics_path(dir / "second.jsonl");
  append_sync_diagnostic("op", "watch_started", {});
  EXPECT_EQ(lines_of(dir / "first.jsonl").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "second.jsonl"));
}

}  // namespace
}  // namespace pallex::sync
