// Folder handles as the workspace file operations use them: children created,
// opened and moved relative to a folder, never through a link and never over
// an existing entry; and the platform's split of a path into folder and name.
#include "platform/local_fs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace pallex::platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderHandle, ChildrenAreNeverCreatedOrMovedOverAnExistingEntry) {
  pallex::testing::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_symlink(outside, dir / "dangling");
  std::ofstream(dir / "taken") << "old";
  auto folder = Directory::open(dir.path().string());
  ASSERT_TRUE(folder);

  // A dangling link is an entry: creating there fails, and nothing appears where it points.
  for (const char* name : {"dangling", "taken"}) {
    auto created = folder->create_file(name, 0666);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().code, EEXIST) << name;
    auto made = folder->make_dir(name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().code, EEXIST) << name;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));

  auto fresh = folder->create_file("fresh", 0666);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write_all("data", 4));
  ASSERT_TRUE(fresh->sync());

  auto moved = folder->move_child_no_replace("fresh", *folder, "taken");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, EEXIST);
  std::ifstream taken(dir / "taken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "old");
  ASSERT_TRUE(folder->move_child_no_replace("fresh", *folder, "renamed"));
  EXPECT_EQ(fs::file_size(dir / "renamed"), 4u);
}

TEST(FolderHandle, OnlyRegularFilesAreOpenedAndLinksAreNotFollowed) {
  pallex::testing::TempDir dir;
  std::ofstream(dir / "file") << "0123456789";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "sublink");
  auto folder = Directory::open(dir.path().string());
  ASSERT_TRUE(folder);

  auto file = folder->open_file("file");
  ASSERT_TRUE(file && *file);
  char piece[4];
  auto got = (*file)->read_some(8, piece, sizeof piece);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2u);
  EXPECT_EQ(*(*file)->read_some(10, piece, sizeof piece), 0u);
  // A FIFO is not opened at all (a reader would wait for a writer), nor is a link's target.
  for (const char* other : {"fifo", "link", "sub"}) {
    auto opened = folder->open_file(other);
    ASSERT_TRUE(opened) << other;
    EXPECT_FALSE(*opened) << other;
  }
  EXPECT_FALSE(folder->open_child("sublink"));
  EXPECT_TRUE(folder->child_info("file")->regular);
  EXPECT_FALSE(folder->child_info("fifo")->regular);
}

TEST(FolderHandle, APathSplitsIntoItsFolderAndItsName) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  };
  for (const Case c : {Case{"/a/b", "/a", "b"}, Case{"/a/b/", "/a", "b"}, Case{"/a/b/.", "/a", "b"},
                       Case{"/a//b", "/a", "b"}, Case{"/a", "/", "a"}, Case{"a", "", "a"}, Case{"a/b", "a", "b"},
                       Case{"/", "", ""}, Case{"//", "", ""}}) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
  pallex::testing::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  EXPECT_EQ(*canonical_path((dir / "via").string()), fs::canonical(dir / "real").string());
  EXPECT_FALSE(canonical_path((dir / "missing").string()));
}

}  // namespace
}  // namespace pallex::platform
