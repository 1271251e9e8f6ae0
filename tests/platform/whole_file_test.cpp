/*
 * Checks the whole-file reader against real files, /proc entries, a FIFO, a device and a folder.
 * Most cases run under both check orders, opening first or looking at the path first, because the
 * two must agree on content and refusals and may differ only in which step reports a missing file.
 * The fixture supplies a temporary folder and writes the sample files into it.
 */
#include "platform/whole_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace pallex::platform {
namespace {

using Kind = WholeFileError::Kind;

class WholeFileTest : public ::testing::Test {
 protected:
  // Writes the file anew on each call, replacing earlier content. The temporary stream closes at
  // the end of its statement, so the bytes are in the file before the path is returned.
  std::string file(const std::string& name, const std::string& content) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  testing::TempDir dir_;
};

TEST_F(WholeFileTest, ReadsARegularFileUpToItsLimit) {
  // The length is given because the text holds a NUL: 9 bytes for the first line and 14 for the
  // second make 23.
  const std::string content("line one\nbinary \0 byte\n", 23);
  for (auto check : {WholeFileCheck::OpenFirst, WholeFileCheck::PathFirst}) {
    // The limit is inclusive: 23 bytes pass with a limit of 23, and an empty file passes with 0.
    const auto at_limit = read_whole_file(file("exact", content), content.size(), check);
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    EXPECT_EQ(*at_limit, content);
    const auto empty = read_whole_file(file("empty", ""), 0, check);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    const auto over = read_whole_file(file("exact", content), content.size() - 1, check);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::TooLarge);
    EXPECT_EQ(over.error().text(), "file too large (23 bytes, limit 22)");
  }
}

TEST_F(WholeFileTest, ReadsToTheEndNotToTheSizeTheFileClaims) {
  // A /proc file says it holds 0 bytes and still has content: the read goes
  // to its end, and the limit still holds.
  const auto status = read_whole_file("/proc/self/status", kWholeFileNoLimit);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // The claimed size of 0 is below this limit, so only counting the bytes while reading can find
  // the excess.
  const auto cut = read_whole_file("/proc/self/status", 10);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::TooLarge);
  EXPECT_EQ(cut.error().size, 11u);  // never more than one byte past the limit
}

TEST_F(WholeFileTest, RefusesWhatIsNoRegularFileWithoutWaiting) {
  const auto fifo = (dir_ / "fifo").string();
  // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here, so
  // a reader that waited would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto missing = (dir_ / "missing").string();
  struct Case {
    std::string path;
    WholeFileCheck check;
    Kind kind;
    std::string text;
  } cases[] = {
      {fifo, WholeFileCheck::OpenFirst, Kind::NotRegular, "not a regular file"},
      {fifo, WholeFileCheck::PathFirst, Kind::NotRegular, "not a regular file"},
      {"/dev/zero", WholeFileCheck::OpenFirst, Kind::NotRegular, "not a regular file"},
      {"/dev/zero", WholeFileCheck::PathFirst, Kind::NotRegular, "not a regular file"},
      {dir_.path().string(), WholeFileCheck::OpenFirst, Kind::NotRegular, "Is a directory (os error 21)"},
      {dir_.path().string(), WholeFileCheck::PathFirst, Kind::NotRegular, "Is a directory (os error 21)"},
      {missing, WholeFileCheck::OpenFirst, Kind::Open, "No such file or directory (os error 2)"},
      {missing, WholeFileCheck::PathFirst, Kind::Stat, "No such file or directory (os error 2)"},
      // Read up to the NUL, this would be another file: the folder's "notes".
      {file("notes", "kept") + std::string("\0.pub", 5), WholeFileCheck::OpenFirst, Kind::NulInPath,
       "a path with a NUL character"},
      {file("notes", "kept") + std::string("\0.pub", 5), WholeFileCheck::PathFirst, Kind::NulInPath,
       "a path with a NUL character"},
  };
  for (const auto& c : cases) {
    // Without a limit, /dev/zero has to be refused for its type, since its content never ends and
    // no size check would stop the read.
    const auto read = read_whole_file(c.path, kWholeFileNoLimit, c.check);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().kind, c.kind) << c.path;
    EXPECT_EQ(read.error().text(), c.text) << c.path;
    // Folders share the NotRegular kind with FIFOs and devices, so this flag is what tells them
    // apart.
    EXPECT_EQ(read.error().folder, c.path == dir_.path().string()) << c.path;
  }
}

}  // namespace
}  // namespace pallex::platform
