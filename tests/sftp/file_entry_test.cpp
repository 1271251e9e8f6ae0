// FileEntry, its JSON form, listings, readable error texts and entry names.

#include "sftp/file_entry.hpp"

#include <gtest/gtest.h>

namespace pallex::sftp {
namespace {

// Table-driven checks of pure functions, with no server or client involved. Attributes go through
// build_file_entry into an entry, and write_file_entry turns that into JSON compared as exact
// text. A Listing is drained by repeated to_file_entry calls, each of which uses up entries. The
// last two tests pin the wording of errors and the rule for which names may be joined to a folder.
TEST(FileEntry, KindAndPermissionsFromTheMode) {
  struct Case {
    std::uint32_t mode;
    const char* kind;
    const char* permissions;
  };
  // The type bits choose the kind, and only the low nine bits become letters. So 0104755 loses its
  // set-user-ID bit and reads rwxr-xr-x, and modes that are neither folder nor symlink, even one
  // without type bits, count as "file".
  const Case cases[] = {
      {0100644, "file", "rw-r--r--"}, {0040755, "dir", "rwxr-xr-x"},  {0104755, "file", "rwxr-xr-x"},
      {0120777, "symlink", "rwxrwxrwx"}, {0010600, "file", "rw-------"}, {0140000, "file", "---------"},
      {0061777, "file", "rwxrwxrwx"},  {0000001, "file", "--------x"},
  };
  for (const auto& c : cases) {
    FileAttributes a;
    a.permissions = c.mode;
    const auto e = build_file_entry("n", "/n", a);
    EXPECT_EQ(e.kind, c.kind) << std::oct << c.mode;
    EXPECT_EQ(e.permissions, c.permissions) << std::oct << c.mode;
  }
}

TEST(FileEntry, JsonKeepsKeyOrderAndLeavesOutAbsentKeys) {
  // With no attributes at all, kind and size still appear, as "file" and 0.
  const auto bare = write_file_entry(build_file_entry("a", "/a", FileAttributes{}));
  EXPECT_EQ(core::dump_json(bare), R"({"name":"a","path":"/a","kind":"file","size":0})");

  FileAttributes a;
  a.size = 12;
  a.uid = 1000;
  a.gid = 50;
  a.permissions = 040700;
  // The access time has no key in the expected JSON.
  a.atime = 5;
  a.mtime = 1'700'000'000;
  const auto full = write_file_entry(build_file_entry("d", "/x/d", a));
  EXPECT_EQ(core::dump_json(full),
            R"({"name":"d","path":"/x/d","kind":"dir","size":12,"modified":1700000000,)"
            R"("permissions":"rwx------","owner":"1000","group":"50"})");
}

TEST(FileEntry, ListingJoinsPathsAndSkipsDotEntries) {
  struct Case {
    const char* dir;
    const char* expected;
  };
  for (const auto& c : {Case{"/", "/etc"}, Case{"/home/user", "/home/user/etc"}, Case{"", "etc"},
                        Case{"rel/", "rel/etc"}}) {
    // Dot entries stand on both sides of "etc", so the first call must skip one to reach it and
    // the second must skip one to find the end.
    Listing listing{c.dir, {{".", {}}, {"etc", {}}, {"..", {}}}};
    auto first = to_file_entry(listing);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "etc");
    EXPECT_EQ(first->path, c.expected);
    EXPECT_FALSE(to_file_entry(listing));
  }
  // The server's order is kept.
  Listing unsorted{"/d", {{"z", {}}, {"a", {}}, {"m", {}}}};
  std::string order;
  while (auto e = to_file_entry(unsorted)) order += e->name;
  EXPECT_EQ(order, "zam");
}

TEST(FileEntry, ErrorTextsAreMadeReadable) {
  struct Case {
    SftpError error;
    const char* expected;
  };
  // An empty message, or one that only repeats the status name, becomes the "no detail" note.
  // Other messages are trimmed, and a doubled colon is reduced to one.
  const Case cases[] = {
      {SftpError::status(wire::kNoSuchFile, "No such file"), "stat /srv/x failed: No such file (server provided no detail)"},
      {SftpError::status(wire::kPermissionDenied, ""), "stat /srv/x failed: Permission denied (server provided no detail)"},
      {SftpError::status(wire::kFailure, "disk quota exceeded"), "stat /srv/x failed: Failure: disk quota exceeded"},
      {SftpError::status(wire::kOpUnsupported, "  nope  "), "stat /srv/x failed: Operation unsupported: nope"},
      {SftpError::other("Failure::x"), "stat /srv/x failed: Failure: x"},
      {SftpError::timeout(), "stat /srv/x failed: Timeout"},
      {SftpError::io("the stream ended"), "stat /srv/x failed: I/O: the stream ended"},
      {SftpError::status(wire::kEof, "EOF"), "stat /srv/x failed: Eof: EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(sftp_error_text("stat", "/srv/x", c.error), c.expected);
  EXPECT_EQ(SftpError::status(wire::kFailure, "x").text(), "Failure: x");
  // Unlike sftp_error_text, text() leaves an empty message as a bare trailing colon and space.
  EXPECT_EQ(SftpError::status(wire::kConnectionLost, "").text(), "Connection lost: ");
}

TEST(FileEntry, EntryNamesThatCannotBeJoinedAreInvalid) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/", "x/"}) EXPECT_FALSE(is_valid_entry_name(bad)) << bad;
  // A server reads a path up to its NUL: "a\0b" would name "a".
  EXPECT_FALSE(is_valid_entry_name(std::string_view("a\0b", 3)));
  // Leading dots are fine as long as the whole name isn't "." or "..".
  for (const char* good : {"...", ".hidden", "a b", "..x", "\xc3\xa9"}) EXPECT_TRUE(is_valid_entry_name(good)) << good;
}

}  // namespace
}  // namespace pallex::sftp
