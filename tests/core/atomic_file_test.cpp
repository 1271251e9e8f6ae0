/*
 * Checks file replacement by way of a temporary: stage_file writes the content beside the target,
 * move_into_place renames it, and write_file_atomic does the whole job in one call. The failure
 * tests block one step at a time and then look at the folder, where the old file must be whole and
 * no temporary of the call's own may remain. The prefix of the error detail tells which step
 * failed. Two further tests cover the rename that refuses to replace and the making of private
 * folders.
 */
#include "core/atomic_file.hpp"

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::core {
namespace {

TEST(AtomicFile, ReplacesWholeFilePrivatelyAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "one").ok());
  ASSERT_TRUE(write_file_atomic(target, "two, longer").ok());
  EXPECT_EQ(testing::read_file(target), "two, longer");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counting the folder's entries catches a leftover temporary whatever its name is.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, FailedWriteKeepsOldFile) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  // A folder where the temporary file should go makes the write fail before the rename.
  std::filesystem::create_directory(dir / "blocked.tmp");
  AtomicWriteOptions o;
  o.temp_path = dir / "blocked.tmp";
  auto r = write_file_atomic(target, "new", o);
  ASSERT_FALSE(r.ok());
  // The detail names the write and not the rename, which shows that the target was never reached.
  EXPECT_TRUE(r.error().detail->starts_with("failed to write ")) << *r.error().detail;
  EXPECT_EQ(testing::read_file(target), "old");

  // A folder in the target's place makes the rename fail; the temporary file is removed.
  std::filesystem::create_directories(dir / "occupied" / "x");
  o.temp_path = dir / "occupied.tmp";
  r = write_file_atomic(dir / "occupied", "new", o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().detail->starts_with("failed to rename ")) << *r.error().detail;
  EXPECT_FALSE(std::filesystem::exists(dir / "occupied.tmp"));
}

TEST(AtomicFile, AnExclusiveTemporaryIsNeverOneThatIsThereAlready) {
  testing::TempDir dir;
  const auto target = dir / "journal.json";
  AtomicWriteOptions o;
  o.exclusive = true;
  o.temp_path = dir / "journal.json.tmp1";
  std::ofstream(*o.temp_path) << "someone else's";
  auto r = write_file_atomic(target, "new", o);
  ASSERT_FALSE(r.ok());
  // This is the system's text for EEXIST: in exclusive mode the temporary must be created new, so
  // an existing name is an error and not something to overwrite.
  EXPECT_NE(r.error().detail->find("File exists"), std::string::npos) << *r.error().detail;
  EXPECT_EQ(testing::read_file(*o.temp_path), "someone else's") << "neither truncated nor removed";
  // A link left at the temporary name is not followed either.
  o.temp_path = dir / "journal.json.tmp2";
  // The link points to a name that does not exist. Opening through it would create "elsewhere", so
  // the absence of that file shows the link was not followed.
  std::filesystem::create_symlink(dir / "elsewhere", *o.temp_path);
  EXPECT_FALSE(write_file_atomic(target, "new", o).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(target));

  // A staged file dropped before it was moved into place leaves nothing behind.
  o.temp_path = dir / "journal.json.tmp3";
  {
    // The staged object owns its temporary until it is moved into place, so the end of this block
    // must delete the file.
    auto staged = stage_file(target, "content", o);
    ASSERT_TRUE(staged.ok());
    EXPECT_TRUE(std::filesystem::exists(*o.temp_path));
  }
  EXPECT_FALSE(std::filesystem::exists(*o.temp_path));
}

// Content given as pieces comes out as if they were joined, however many
// there are and wherever the empty ones fall.
TEST(AtomicFile, PiecesAreWrittenAsIfJoined) {
  testing::TempDir dir;
  const std::string big(3 << 20, 'b');
  std::vector<std::string> many;
  // Every seventh piece, starting with the first, is empty, so the empty ones fall at many places
  // in the long list. The views in cases point into many and big, which must not change from here
  // on.
  for (int i = 0; i < 5000; ++i) many.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  const std::vector<std::pair<const char*, std::vector<std::string_view>>> cases = {
      {"none", {}},
      {"only empty ones", {"", ""}},
      {"empty ones around", {"", "head", "", "", "tail", ""}},
      {"a large one between small ones", {"{", big, "}"}},
      {"more than one write takes", std::vector<std::string_view>(many.begin(), many.end())},
  };
  for (const auto& [what, pieces] : cases) {
    std::string joined;
    for (const auto piece : pieces) joined += piece;
    const auto target = dir / "doc.json";
    // The cases share one target, so each also replaces the document of the case before it.
    auto staged = stage_file(target, pieces);
    ASSERT_TRUE(staged.ok()) << what;
    ASSERT_TRUE(staged->move_into_place().ok()) << what;
    EXPECT_EQ(testing::read_file(target), joined) << what;
  }
}

// A write that stops part of the way (here at the file size limit) keeps the
// old file whole and leaves no temporary behind.
TEST(AtomicFile, AWriteThatFailsPartOfTheWayKeepsTheOldFile) {
  testing::TempDir dir;
  const auto target = dir / "doc.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  const std::string piece(30'000, 'x');
  const std::vector<std::string_view> pieces(5, piece);
  // The limit is confined to this lambda, so it no longer applies when the checks below run. Five
  // pieces of 30000 bytes make 150000: three fit under the limit of 100000 and the fourth crosses
  // it, so the failure comes after data has been written.
  auto staged = [&] {
    testing::FileSizeLimit limit(100'000);
    EXPECT_TRUE(limit.set());
    return stage_file(target, pieces);
  }();
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(staged.error().detail->starts_with("failed to write ")) << *staged.error().detail;
  EXPECT_TRUE(staged.error().detail->ends_with(errno_message(EFBIG))) << *staged.error().detail;
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, RenameWithoutReplacingKeepsWhatIsThere) {
  testing::TempDir dir;
  std::ofstream(dir / "a") << "a";
  std::ofstream(dir / "b") << "b";
  // A plain POSIX rename would replace b without an error, so both files must be checked after the
  // refusal.
  auto r = rename_without_replacing(dir / "a", dir / "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(testing::read_file(dir / "b"), "b");
  EXPECT_EQ(testing::read_file(dir / "a"), "a");
  ASSERT_TRUE(rename_without_replacing(dir / "a", dir / "c").ok());
  EXPECT_EQ(testing::read_file(dir / "c"), "a");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(AtomicFile, CreatePrivateDirsMakesParentsAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(create_private_dirs(dir / "a" / "b" / "c").ok());
  struct stat st {};
  // Looks at b, a folder made on the way to c, because the private mode must hold for the parents
  // as well as for the last folder.
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(create_private_dirs(dir / "file" / "sub").ok());
}

}  // namespace
}  // namespace pallex::core
