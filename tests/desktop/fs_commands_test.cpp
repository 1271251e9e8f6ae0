// The local file system commands through the command frame, on real trees
// with links, a dangling link, a FIFO, a name that is not UTF-8 and entries
// that a user without root's rights cannot read.

#include "desktop/local_fs.hpp"
#include "desktop/fs_tree.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Reply;
using testing::TempDir;
using testing::write_file;

// Records a wrong kind or code without ending the test, then returns the text. A missing detail
// comes back empty and fails the caller's comparison.
std::string detail(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Error) << core::dump_json(r.value);
  EXPECT_EQ(r.value.value("code", ""), "error.fallback");
  return r.value.value("detail", "");
}

// name -> kind of a listing.
std::map<std::string, std::string> kinds(const Json& entries) {
  // Keyed by name, so the order of a listing plays no part in the comparisons, and a name listed
  // twice would show up only once.
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out[e["name"]] = e["kind"];
  return out;
}

// root/ a.txt (5 bytes), sub/ inner.txt, sub/deep/ z.txt, link-to-sub -> sub,
// dangling -> missing, pipe (FIFO), "bad\xff.txt".
struct Tree {
  // dir has to stay declared before root: members are initialised in declaration order, and root
  // is built from it.
  TempDir dir;
  fs::path root = dir / "root";
  Tree() {
    write_file(root / "a.txt", "hello");
    write_file(root / "sub" / "inner.txt", "x");
    write_file(root / "sub" / "deep" / "z.txt", "zz");
    fs::create_directory_symlink(root / "sub", root / "link-to-sub");
    fs::create_symlink(root / "missing", root / "dangling");
    ::mkfifo((root / "pipe").c_str(), 0644);
    write_file(root / "bad\xff.txt", "b");
  }
};

TEST(FsFolders, HomeDownloadsAndDrives) {
  testing::TestHost host;
  const auto home = host.home().path();
  EXPECT_EQ(host.ok("fs_home"), Json(home.string()));
  // With no user-dirs file the answer falls back to Downloads under the home folder.
  EXPECT_EQ(host.ok("fs_default_download_dir"), Json((home / "Downloads").string()));

  // The XDG user-dirs file names the download folder; "$HOME/" alone means unset.
  write_file(home / "config" / "user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // The same host gives a new answer after the file changes, so the file has to be read on each
  // call and not kept from the first one.
  EXPECT_EQ(host.ok("fs_default_download_dir"), Json((home / "Fetched").string()));
  write_file(home / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(host.ok("fs_default_download_dir"), Json((home / "Downloads").string()));
  // The command only names the folder. Creating it is left to whoever uses the path.
  EXPECT_FALSE(fs::exists(home / "Downloads"));

  EXPECT_EQ(host.ok("fs_drives"), Json::parse(R"([{"name":"/","path":"/","kind":"dir","size":0}])"));
}

TEST(FsList, ReportsEachEntryAsItselfWithoutFollowingLinks) {
  Tree t;
  testing::TestHost host;
  ::utimensat(AT_FDCWD, (t.root / "a.txt").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 999999999}}.data(), 0);
  const Json list = host.ok("fs_list", {{"path", t.root.string()}});
  // The FIFO counts as "file", and a link is a "symlink" whether its target exists or not. The
  // fifth file of the tree, whose name is not UTF-8, is absent.
  EXPECT_EQ(kinds(list), (std::map<std::string, std::string>{{"a.txt", "file"},
                                                             {"sub", "dir"},
                                                             {"link-to-sub", "symlink"},
                                                             {"dangling", "symlink"},
                                                             {"pipe", "file"}}));
  // The entry is searched for by name, so the test relies on no order. Its time was set to
  // 1700000000.999999999 and must show as 1700000000: the fraction is cut off, not rounded.
  for (const auto& e : list) {
    if (e["name"] != "a.txt") continue;
    EXPECT_EQ(e, Json({{"name", "a.txt"},
                       {"path", (t.root / "a.txt").string()},
                       {"kind", "file"},
                       {"size", 5},
                       {"modified", 1700000000}}));
  }
  // A folder reached through a link lists the folder it points to.
  EXPECT_EQ(kinds(host.ok("fs_list", {{"path", (t.root / "link-to-sub").string()}})),
            (std::map<std::string, std::string>{{"inner.txt", "file"}, {"deep", "dir"}}));
}

TEST(FsList, ErrorsNameThePathAndTheSystemMessage) {
  Tree t;
  testing::TestHost host;
  struct Case {
    fs::path path;
    std::string message;
  };
  // The path itself is followed when it is opened, so a dangling link reads as a missing folder.
  // The FIFO must fail as "not a directory" at once and not wait for a writer.
  for (const Case& c : {Case{t.root / "nope", "No such file or directory (os error 2)"},
                        Case{t.root / "a.txt", "Not a directory (os error 20)"},
                        Case{t.root / "dangling", "No such file or directory (os error 2)"},
                        Case{t.root / "pipe", "Not a directory (os error 20)"}})
    EXPECT_EQ(detail(host.invoke("fs_list", {{"path", c.path.string()}})),
              "read_dir " + c.path.string() + " failed: " + c.message);
  // A missing argument is a different kind of reply from a command that ran and failed.
  EXPECT_EQ(host.invoke("fs_list", Json::object()).kind, Reply::Kind::ArgError);
}

TEST(FsList, EntriesWhoseMetadataCannotBeReadAreLeftOut) {
  // A folder that may be read but not searched: its names are known, their metadata is not.
  Tree t;
  fs::permissions(t.dir.path(), fs::perms(0755));
  fs::permissions(t.root, fs::perms(0755));
  // For others 0744 leaves read without search: the names can be read, but looking up the metadata
  // of any of them is denied. The two folders above are opened to 0755 so that the other user can
  // get this far.
  fs::permissions(t.root / "sub", fs::perms(0744));
  // Root is not held back by these modes, so the listing runs as another user. The result tells
  // the failures apart: 1 means that the listing itself failed, 2 that an entry came through.
  const int status = testing::run_as_nobody([&] {
    auto listing = list_dir((t.root / "sub").string());
    if (!listing) return 1;
    return listing->empty() ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

// A name that is not UTF-8 could only reach the page with U+FFFD in it, as a
// path naming nothing: such entries (a folder with all it holds) are left out,
// a line says so, and every path listed names its entry, so that deleting it
// removes that entry.
TEST(FsList, EveryListedPathNamesItsEntryAndNamesThatAreNotUtf8AreLeftOutWithANotice) {
  Tree t;
  // With the tree's own bad file this makes two names that are not UTF-8. The walk counts the
  // folder as one entry left out and says nothing of the file inside it.
  write_file(t.root / "dir\xfe" / "inside.txt", "i");
  testing::TestHost host;
  ::testing::internal::CaptureStderr();
  const Json list = host.ok("fs_list", {{"path", t.root.string()}});
  const Json walked = host.ok("fs_walk", {{"root", t.root.string()}});
  const std::string notices = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(notices.find("[fs] fs_list " + t.root.string() + ": 2 entries left out: their names are not valid UTF-8"),
            std::string::npos) << notices;
  EXPECT_NE(notices.find("[fs] fs_walk " + t.root.string() + ": 2 entries left out"), std::string::npos) << notices;
  EXPECT_EQ(list.size(), 5u);
  // The walk gives a.txt, the two links, the FIFO and the two files under sub. The list above has
  // five because it shows sub itself and not what is in it.
  EXPECT_EQ(walked.size(), 6u);
  for (const Json* listing : {&list, &walked})
    for (const auto& e : *listing) {
      struct stat st {};
      // lstat looks at the entry itself. With stat the dangling link would fail here although its
      // path is right.
      EXPECT_EQ(::lstat(e["path"].get<std::string>().c_str(), &st), 0) << e["path"] << " names nothing";
    }
  // Any order of deletion works: if sub goes first, link-to-sub is left dangling, and it must
  // still be found and removed as a link.
  for (const auto& e : list) {
    EXPECT_EQ(host.ok("fs_delete", {{"path", e["path"]}}), Json(nullptr));
    struct stat st {};
    EXPECT_NE(::lstat(e["path"].get<std::string>().c_str(), &st), 0) << e["path"] << " is still there";
  }
}

TEST(FsWalk, ListsFilesAndLinksDepthFirstWithoutFollowingLinks) {
  Tree t;
  testing::TestHost host;
  // Sorts the paths, so the checks compare which entries are found and not the order in which they
  // come.
  const auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto r = t.root.string();
  // Folders are not entries of a walk and show only through the files below them. link-to-sub is
  // listed once, as a link, and nothing is listed under it.
  EXPECT_EQ(names(host.ok("fs_walk", {{"root", r}})),
            (std::vector<std::string>{r + "/a.txt", r + "/dangling", r + "/link-to-sub", r + "/pipe",
                                      r + "/sub/deep/z.txt", r + "/sub/inner.txt"}));
  // Depth counts the folders below the root: 1 still reaches sub/inner.txt but not sub/deep/z.txt,
  // and 0 keeps the four entries directly in the root.
  EXPECT_EQ(names(host.ok("fs_walk", {{"root", r}, {"maxDepth", 1}})),
            (std::vector<std::string>{r + "/a.txt", r + "/dangling", r + "/link-to-sub", r + "/pipe",
                                      r + "/sub/inner.txt"}));
  EXPECT_EQ(names(host.ok("fs_walk", {{"root", r}, {"maxDepth", 0}})).size(), 4u);
  // A null depth means the same as leaving it out: no limit.
  EXPECT_EQ(names(host.ok("fs_walk", {{"root", r}, {"maxDepth", nullptr}})).size(), 6u);
  // A root that is missing or is no folder gives an empty list, where fs_list reports an error for
  // the same paths.
  EXPECT_EQ(host.ok("fs_walk", {{"root", r + "/nope"}}), Json::array());
  EXPECT_EQ(host.ok("fs_walk", {{"root", r + "/a.txt"}}), Json::array());
  EXPECT_EQ(host.ok("fs_walk", {{"root", r + "/pipe"}}), Json::array());
  EXPECT_EQ(host.invoke("fs_walk", {{"root", r}, {"maxDepth", -1}}).kind, Reply::Kind::ArgError);
}

TEST(FsDelete, RemovesTreesLinksAndDanglingLinksButNeverALinkTarget) {
  Tree t;
  testing::TestHost host;
  // The outside folder lies beside the root, and the link to it sits inside the tree. A delete
  // that followed the link would take keep.txt with it.
  write_file(t.dir / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(t.dir / "outside", t.root / "sub" / "to-outside");

  // A dangling link at the top is removed, not reported as success while it stays.
  EXPECT_EQ(host.ok("fs_delete", {{"path", (t.root / "dangling").string()}}), Json(nullptr));
  // is_symlink is needed here: fs::exists follows the link and would say false for a dangling one
  // even if it were still there.
  EXPECT_FALSE(fs::is_symlink(t.root / "dangling"));
  // A link to a folder is removed as a link.
  EXPECT_EQ(host.ok("fs_delete", {{"path", (t.root / "link-to-sub").string()}}), Json(nullptr));
  EXPECT_TRUE(fs::exists(t.root / "sub" / "inner.txt"));
  // The whole tree; the folder a link inside it points to stays whole.
  EXPECT_EQ(host.ok("fs_delete", {{"path", t.root.string()}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(t.root));
  EXPECT_EQ(testing::read_file(t.dir / "outside" / "keep.txt"), "keep");
  // Nothing there: success.
  EXPECT_EQ(host.ok("fs_delete", {{"path", t.root.string()}}), Json(nullptr));
}

// The system follows "link/" to the folder; the delete removes the link itself.
TEST(FsDelete, ALinkNamedWithATrailingSlashOrDotIsRemovedAsALink) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "outside" / "keep.txt", "keep");
  for (const char* suffix : {"/", "/.", "//", "/./"}) {
    // Made anew in each round. The call throws if the round before left the link in place.
    fs::create_directory_symlink(d / "outside", d / "link");
    EXPECT_EQ(host.ok("fs_delete", {{"path", (d / "link").string() + suffix}}), Json(nullptr)) << suffix;
    // symlink_status asks about the link itself, not about the folder that it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link"))) << suffix;
    EXPECT_EQ(testing::read_file(d / "outside" / "keep.txt"), "keep") << suffix;
  }
  // A file named as a folder is still refused; a folder named so goes whole.
  write_file(d / "file", "f");
  // The trailing slash demands a folder, so the system refuses the lookup for a plain file. The
  // delete must pass this on and not drop the slash and remove the file.
  EXPECT_EQ(detail(host.invoke("fs_delete", {{"path", (d / "file").string() + "/"}})),
            "stat " + (d / "file").string() + "/ failed: Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(d / "file"));
  // rmdir does not accept a path whose last part is ".", so the delete has to work on the folder's
  // own name.
  EXPECT_EQ(host.ok("fs_delete", {{"path", (d / "outside").string() + "/."}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(d / "outside"));
}

TEST(FsDelete, AFolderThatCannotBeEmptiedStopsTheDelete) {
  Tree t;
  // Removing an entry takes write permission on the folder that holds it. The root is opened to
  // everyone so that the delete can start, and sub is the place where it has to stop.
  fs::permissions(t.dir.path(), fs::perms(0777));
  fs::permissions(t.root, fs::perms(0777));
  fs::permissions(t.root / "sub", fs::perms(0755));  // nobody cannot remove what is in it
  const auto inner = (t.root / "sub" / "deep").string();
  // The results keep the failures apart: 1 means that the delete claimed success, 2 that it failed
  // with a message that was not expected.
  const int status = testing::run_as_nobody([&] {
    auto r = remove_tree(t.root.string());
    if (r) return 1;
    const auto d = r.error().detail.value_or("");
    // Two messages are accepted, because the first obstacle depends on the order of the entries
    // and on the mode of sub/deep: either an unlink somewhere below sub is denied, or sub/deep
    // cannot be read.
    if (d.starts_with("unlink " + (t.root / "sub").string() + "/") && d.ends_with(" failed: Permission denied (os error 13)"))
      return 0;
    if (d == "read_dir " + inner + " failed: Permission denied (os error 13)") return 0;
    return 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(t.root / "sub" / "inner.txt"));
}

TEST(FsChanges, MkdirEnsureDirRenameAndTheirErrors) {
  TempDir d;
  testing::TestHost host;
  const auto abc = (d / "a" / "b" / "c").string();
  EXPECT_EQ(host.ok("fs_mkdir", {{"path", abc}}), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(abc));
  // Making a folder that is already there succeeds, as does ensure_dir below, so both can be
  // repeated.
  EXPECT_EQ(host.ok("fs_mkdir", {{"path", abc}}), Json(nullptr));
  // The two commands differ on an empty path: mkdir accepts it and does nothing visible, while
  // ensure_dir refuses it.
  EXPECT_EQ(host.ok("fs_mkdir", {{"path", ""}}), Json(nullptr));
  EXPECT_EQ(host.ok("fs_ensure_dir", {{"path", abc}}), Json(nullptr));
  EXPECT_EQ(detail(host.invoke("fs_ensure_dir", {{"path", ""}})), "ensure_dir path is empty");

  write_file(d / "file", "f");
  const auto under_file = (d / "file" / "x").string();
  EXPECT_EQ(detail(host.invoke("fs_mkdir", {{"path", under_file}})),
            "mkdir " + under_file + " failed: Not a directory (os error 20)");
  EXPECT_EQ(detail(host.invoke("fs_ensure_dir", {{"path", under_file}})),
            "create_dir_all(" + under_file + ") failed: Not a directory (os error 20)");

  write_file(d / "other", "o");
  // The new name already exists, and the rename replaces that file without asking.
  EXPECT_EQ(host.ok("fs_rename", {{"oldPath", (d / "other").string()}, {"newPath", (d / "file").string()}}), Json(nullptr));
  EXPECT_EQ(testing::read_file(d / "file"), "o");
  const auto missing = (d / "missing").string();
  // abc exists, so "No such file" can only mean the old path. The message gives both paths,
  // because the system's text does not say which one failed.
  EXPECT_EQ(detail(host.invoke("fs_rename", {{"oldPath", missing}, {"newPath", abc + "/m"}})),
            "rename " + missing + " -> " + abc + "/m failed: No such file or directory (os error 2)");
}

TEST(FsCopyFile, CopiesCreatesTheFolderAndNeverTruncatesTheSource) {
  TempDir d;
  testing::TestHost host;
  write_file(d / "src.txt", "content");
  const auto src = (d / "src.txt").string();
  const auto dest = (d / "new" / "dir" / "dest.txt").string();
  // Neither "new" nor "new/dir" exists yet, so the copy has to create both before it opens the
  // destination.
  EXPECT_EQ(host.ok("fs_copy_file", {{"src", src}, {"dest", dest}}), Json(nullptr));
  EXPECT_EQ(testing::read_file(dest), "content");

  EXPECT_EQ(detail(host.invoke("fs_copy_file", {{"src", src}, {"dest", src}})),
            "source and destination are the same path");
  // Another name of the same file: refused, the file keeps its content.
  fs::create_symlink(d / "src.txt", d / "alias.txt");
  // A hard link has no target that could be resolved, so comparing paths cannot show that it is
  // the same file. The identity of the file itself has to be compared.
  fs::create_hard_link(d / "src.txt", d / "hard.txt");
  for (const char* other : {"alias.txt", "hard.txt"}) {
    const auto o = (d / other).string();
    EXPECT_EQ(detail(host.invoke("fs_copy_file", {{"src", src}, {"dest", o}})),
              "copy " + src + " \u2192 " + o + " failed: source and destination are the same file");
  }
  // Opening either alias for writing with truncation would have emptied the source before a byte
  // was copied.
  EXPECT_EQ(testing::read_file(d / "src.txt"), "content");

  const auto missing = (d / "missing").string();
  EXPECT_EQ(detail(host.invoke("fs_copy_file", {{"src", missing}, {"dest", (d / "never" / "x").string()}})),
            "source does not exist: " + missing);
  // The source is checked before the destination's folder is made, so a failed copy leaves no
  // empty folder behind.
  EXPECT_FALSE(fs::exists(d / "never"));
  // A FIFO is not copied (and never waited on).
  fs::create_directory(d / "fifo-dir");
  ::mkfifo((d / "fifo-dir" / "pipe").c_str(), 0644);
  const auto fifo = (d / "fifo-dir" / "pipe").string();
  const auto fifo_copy = detail(host.invoke("fs_copy_file", {{"src", fifo}, {"dest", (d / "pipe-copy").string()}}));
  EXPECT_TRUE(fifo_copy.starts_with("copy " + fifo + " \u2192 ")) << fifo_copy;
  // The destination's parent is a file.
  const auto blocked = (d / "src.txt" / "x").string();
  // The destination is src.txt/x/y, so its parent is src.txt/x, and that cannot be made below a
  // regular file. The error names this parent and not the destination.
  EXPECT_EQ(detail(host.invoke("fs_copy_file", {{"src", src}, {"dest", blocked + "/y"}})),
            "create_dir_all(" + blocked + ") failed: Not a directory (os error 20)");
}

TEST(FsWriteText, ReplacesWholeKeepsTheModeAndWritesThroughALink) {
  TempDir d;
  testing::TestHost host;
  const auto path = (d / "made" / "notes.txt").string();
  // The missing folder "made" is created first, and the CRLF is written as given, with no change
  // of line ends.
  EXPECT_EQ(host.ok("fs_write_text", {{"path", path}, {"content", "one\r\ntwo"}}), Json(nullptr));
  EXPECT_EQ(testing::read_file(path), "one\r\ntwo");
  ::chmod(path.c_str(), 0600);
  // Empty content is a valid write that leaves an empty file, not a removal or an error. It also
  // has to keep the mode 0600 set just before.
  EXPECT_EQ(host.ok("fs_write_text", {{"path", path}, {"content", ""}}), Json(nullptr));
  EXPECT_EQ(testing::read_file(path), "");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::create_symlink(path, d / "link.txt");
  EXPECT_EQ(host.ok("fs_write_text", {{"path", (d / "link.txt").string()}, {"content", "via link"}}), Json(nullptr));
  // The link must survive and the new text must be in the file behind it. Replacing the path as
  // given would do the opposite.
  EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
  EXPECT_EQ(testing::read_file(path), "via link");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "made"), fs::directory_iterator()), 1);

  EXPECT_EQ(detail(host.invoke("fs_write_text", {{"path", ""}, {"content", "x"}})), "write_text path is empty");
  // A folder in the way: the write fails and the folder stays.
  const auto folder = (d / "made").string();
  const auto failed = detail(host.invoke("fs_write_text", {{"path", folder}, {"content", "x"}}));
  // Only the start is compared, so the system's reason for the failure is left open.
  EXPECT_TRUE(failed.starts_with("write " + folder + " failed: ")) << failed;
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(FsopCancel, UnknownIdsAreNoError) {
  testing::TestHost host;
  // An id that names no operation gives plain success, so a caller need not know whether the
  // operation is still running when it cancels. Leaving the id out is still an argument error.
  EXPECT_EQ(host.ok("fsop_cancel", {{"opId", "nobody-has-this"}}), Json(nullptr));
  EXPECT_EQ(host.invoke("fsop_cancel", Json::object()).kind, Reply::Kind::ArgError);
}

}  // namespace
}  // namespace pallex::desktop
