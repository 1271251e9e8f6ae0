// The editor's local files and external editors, through the page's commands
// on real files, FIFOs, devices and child processes.
#include "desktop/editor/external_editor.hpp"
#include "desktop/editor/shell_words.hpp"
#include "support/files.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Reply;
using testing::TestHost;

// The stream opens with truncation and closes when it goes out of scope, so a command invoked
// right after this call sees the whole new content. Binary mode and the string's own length let
// NUL, CR and bytes that are not UTF-8 pass unchanged.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Each test gets a fresh fixture and so its own host and home folder. dir() is that home, which
// also holds the host's three folders, so tests that count its entries add 3.
class EditorFilesTest : public ::testing::Test {
 protected:
  // Checks the reply kind and code with EXPECT, so a wrong reply is recorded and the test goes on.
  // A missing detail becomes an empty string, which then fails the caller's comparison.
  std::string error_detail(const std::string& name, Json args) {
    auto r = host_.invoke(name, std::move(args));
    EXPECT_EQ(r.kind, Reply::Kind::Error) << r.value.dump();
    EXPECT_EQ(r.value.value("code", ""), "error.fallback");
    return r.value.value("detail", "");
  }
  fs::path dir() const { return host_.home().path(); }
  TestHost host_;
};

TEST_F(EditorFilesTest, ReadsUpToTheLimitAndRefusesOneByteMore) {
  const auto p = (dir() / "ten.txt").string();
  write_bytes(p, "0123456789");
  // The limit is inclusive: ten bytes pass with maxBytes 10 and are refused with 9. The refusal
  // gives the file's size and then the limit.
  EXPECT_EQ(host_.ok("editor_local_read_text", {{"path", p}, {"maxBytes", 10}}), "0123456789");
  // The bytes come back as base64: ten bytes are three groups of three and one byte over, hence 16
  // characters ending in "==".
  EXPECT_EQ(host_.ok("editor_local_read_bytes", {{"path", p}, {"maxBytes", 10}}), "MDEyMzQ1Njc4OQ==");
  EXPECT_EQ(error_detail("editor_local_read_text", {{"path", p}, {"maxBytes", 9}}),
            "file too large for built-in editor: 10 bytes (limit 9)");
  EXPECT_EQ(error_detail("editor_local_read_bytes", {{"path", p}, {"maxBytes", 9}}),
            "file too large for preview: 10 bytes (limit 9)");
  EXPECT_EQ(error_detail("editor_local_read_text", {{"path", p + ".missing"}, {"maxBytes", 9}}),
            "stat " + p + ".missing failed: No such file or directory (os error 2)");
}

TEST_F(EditorFilesTest, TextMustBeUtf8ButBytesTakeAnything) {
  const auto p = (dir() / "latin1.txt").string();
  // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the CR after it cannot
  // continue one. The text read must therefore fail, while the byte read returns all six bytes as
  // eight base64 characters.
  write_bytes(p, "caf\xe9\r\n");
  // rfind with position 0 tests for a prefix, so the reason after the colon is left open.
  EXPECT_EQ(error_detail("editor_local_read_text", {{"path", p}, {"maxBytes", 100}}).rfind(p + " is not valid UTF-8 text: ", 0), 0u);
  EXPECT_EQ(host_.ok("editor_local_read_bytes", {{"path", p}, {"maxBytes", 100}}), "Y2Fm6Q0K");
  // A byte-order mark and CRLF stay as they are.
  write_bytes(p, "\xef\xbb\xbfhi\r\n");
  EXPECT_EQ(host_.ok("editor_local_read_text", {{"path", p}, {"maxBytes", 100}}), "\xef\xbb\xbfhi\r\n");
}

// A FIFO with no writer would block an ordinary open forever; a device would
// stream without end. Both are refused at once.
TEST_F(EditorFilesTest, FifoDeviceAndFolderAreRefusedWithoutBlocking) {
  const auto fifo = (dir() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = (dir() / "folder").string();
  fs::create_directory(folder);
  struct Case {
    std::string command, path, detail;
  } cases[] = {
      {"editor_local_read_text", fifo, "read " + fifo + " failed: not a regular file"},
      {"editor_local_read_bytes", "/dev/zero", "read /dev/zero failed: not a regular file"},
      {"preview_local_read_bytes", fifo, "read " + fifo + " failed: not a regular file"},
      {"preview_local_read_bytes", "/dev/zero", "read /dev/zero failed: not a regular file"},
      {"editor_local_read_text", folder, "read " + folder + " failed: Is a directory (os error 21)"},
      {"preview_local_read_bytes", folder, "read " + folder + " failed: Is a directory (os error 21)"},
  };
  // The limit of 1 MiB is far above the size stat reports for these paths, so the refusals must
  // come from the file type and not from the size check. A folder keeps the system's own message,
  // while the FIFO and the device get "not a regular file".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path);
    auto r = host_.invoke(c.command, {{"path", c.path}, {"maxBytes", 1 << 20}}, std::chrono::seconds(5));
    ASSERT_EQ(r.kind, Reply::Kind::Error) << r.value.dump();
    EXPECT_EQ(r.value.value("detail", ""), c.detail);
  }
}

TEST_F(EditorFilesTest, PreviewRepliesRawBytesUnderTheEffectiveLimit) {
  const auto p = (dir() / "blob").string();
  // The length must be given: built from the pointer alone, the string would end at the leading
  // NUL and the file would be empty.
  write_bytes(p, std::string("\x00\xff\x01", 3));
  auto bytes = host_.ok("preview_local_read_bytes", {{"path", p}, {"maxBytes", 3}});
  // This command replies with a binary value, not with base64 text as editor_local_read_bytes
  // does. ASSERT stops here because get_binary throws on a value of another type.
  ASSERT_TRUE(bytes.is_binary());
  EXPECT_EQ(bytes.get_binary(), (std::vector<std::uint8_t>{0, 255, 1}));
  EXPECT_EQ(host_.invoke("preview_local_read_bytes", {{"path", p}, {"maxBytes", 2}}).value["detail"],
            "file too large for preview: 3 bytes (limit 2)");

  write_bytes(p, "");
  // An empty file under a limit of 0 is still within the limit, so it gives an empty binary value
  // and no error.
  EXPECT_TRUE(host_.ok("preview_local_read_bytes", {{"path", p}, {"maxBytes", 0}}).get_binary().empty());

  // Past 16 MiB the limit shown is 16 MiB, whatever the page asked for.
  fs::resize_file(p, 20 * 1024 * 1024);
  // 20 MiB is below the 100 MiB asked for, so without the cap this read would be allowed. The
  // smaller of the two limits, 16777216, decides and is the one reported.
  EXPECT_EQ(host_.invoke("preview_local_read_bytes", {{"path", p}, {"maxBytes", 104857600}}).value["detail"],
            "file too large for preview: 20971520 bytes (limit 16777216)");
  EXPECT_EQ(host_.invoke("preview_local_read_bytes", {{"path", p + "x"}, {"maxBytes", 1}}).value["detail"],
            "read " + p + "x failed: No such file or directory (os error 2)");
}

// /proc files say they are empty and then deliver text: the same as a file that
// grew after its size was checked. The read stops at limit + 1 bytes.
TEST_F(EditorFilesTest, AFileLargerThanItsStatIsCutAtTheLimit) {
  // The size of 0 passes the first check, so the refusal has to come from counting what was read.
  // The 11 in the message is therefore 10 + 1 and means "more than the limit", not the real length
  // of the file.
  EXPECT_EQ(host_.invoke("preview_local_read_bytes", {{"path", "/proc/self/status"}, {"maxBytes", 10}}).value["detail"],
            "file too large for preview: 11 bytes (limit 10)");
  EXPECT_EQ(error_detail("editor_local_read_text", {{"path", "/proc/self/status"}, {"maxBytes", 10}}),
            "file too large for built-in editor: 11 bytes (limit 10)");
}

TEST_F(EditorFilesTest, SaveKeepsModeAndWritesThroughALink) {
  const auto target = dir() / "real.txt";
  write_bytes(target, "old");
  ::chmod(target.c_str(), 0640);
  // The link's target is relative, so it has to be resolved against the folder of the link and not
  // against the working directory of the process.
  const auto link = dir() / "link.txt";
  fs::create_symlink("real.txt", link);

  EXPECT_TRUE(host_.ok("editor_local_write_text", {{"path", link.string()}, {"content", "new ✓"}}).is_null());
  // Renaming a new file over the path as given would turn the link into a regular file and leave
  // real.txt with "old". This check and the next one rule that out together.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(target), "new ✓");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits. A file newly made under the
  // common umask 022 would show 0644, so 0640 shows that the old mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing but the two names is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 2u + 3u /* the host's data, cache and config folders */);
}

// Saving replaces only a regular file: a FIFO, a socket or a device node (also
// one reached through a link) stays what it is, and nothing is left beside it.
TEST_F(EditorFilesTest, SaveRefusesWhatIsNoRegularFileEvenThroughALink) {
  // The nodes get a folder of their own, so the count at the end is not mixed with the host's
  // folders.
  const auto nodes = dir() / "nodes";
  fs::create_directory(nodes);
  ASSERT_EQ(::mkfifo((nodes / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(testing::make_unix_socket(nodes / "socket"));
  // Device number 1,5 is the zero device on Linux. Making a device node needs root's rights, so
  // without them the test ends here.
  ASSERT_EQ(::mknod((nodes / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
  fs::create_symlink("zero", nodes / "to-zero");
  fs::create_symlink(nodes / "fifo", nodes / "to-fifo");
  const struct {
    const char* name;
    fs::file_type type;
  } cases[] = {{"fifo", fs::file_type::fifo},        {"socket", fs::file_type::socket},
               {"zero", fs::file_type::character},   {"to-zero", fs::file_type::character},
               {"to-fifo", fs::file_type::fifo}};
  for (const auto& c : cases) {
    const auto path = (nodes / c.name).string();
    EXPECT_EQ(error_detail("editor_local_write_text", {{"path", path}, {"content", "x"}}),
              "write " + path + " failed: not a regular file") << c.name;
    // fs::status follows links, so for the two link cases this looks at the node behind the link.
    // The error text above still names the link as the caller gave it.
    EXPECT_EQ(fs::status(path).type(), c.type) << c.name;
  }
  // Three nodes and two links: a temporary file left by a refused save would make it six.
  EXPECT_EQ(std::distance(fs::directory_iterator(nodes), fs::directory_iterator()), 5);
}

TEST_F(EditorFilesTest, SaveFailuresLeaveNothingBehind) {
  const auto missing = dir() / "no-such-folder";
  // Saving here does not create a missing parent folder, unlike fs_write_text.
  const auto detail = error_detail("editor_local_write_text", {{"path", (missing / "f.txt").string()}, {"content", "x"}});
  EXPECT_NE(detail.find("No such file or directory"), std::string::npos) << detail;
  EXPECT_FALSE(fs::exists(missing));
  // The root has no folder above it, so it gets a message of its own and not the "save ... failed"
  // text of the folder case below.
  EXPECT_EQ(error_detail("editor_local_write_text", {{"path", "/"}, {"content", "x"}}), "scratch file has no parent");

  // Renaming a file over a folder fails: the folder stays and no temporary file remains.
  const auto folder = dir() / "taken";
  fs::create_directory(folder);
  EXPECT_EQ(error_detail("editor_local_write_text", {{"path", folder.string()}, {"content", "x"}}),
            "save " + folder.string() + " failed: Is a directory (os error 21)");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir())) ++entries;
  // Only "taken" and the host's three folders may remain, so this also covers the two failed saves
  // before it.
  EXPECT_EQ(entries, 1u + 3u);
}

TEST_F(EditorFilesTest, StatRemoveAndScratchFolder) {
  const auto p = dir() / "s.txt";
  write_bytes(p, "12345");
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  // The revision is the size, a colon and the modification time in nanoseconds: 1700000000 seconds
  // and 123456789 ns join to 1700000000123456789. The modified field keeps whole seconds only.
  EXPECT_EQ(host_.ok("editor_local_stat", {{"path", p.string()}}),
            Json::parse(R"({"revision":"5:1700000000123456789","size":5,"modified":1700000000,"isDir":false})"));
  // Before the epoch: no modification time and 0 ns in the revision.
  const struct timespec old[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  const auto st = host_.ok("editor_local_stat", {{"path", p.string()}});
  EXPECT_EQ(st["revision"], "5:0");
  EXPECT_TRUE(st["modified"].is_null());
  EXPECT_TRUE(host_.ok("editor_local_stat", {{"path", dir().string()}})["isDir"].get<bool>());

  EXPECT_TRUE(host_.ok("editor_local_remove", {{"path", p.string()}}).is_null());
  // The second call finds nothing to remove and still succeeds, so a caller may repeat a removal.
  EXPECT_TRUE(host_.ok("editor_local_remove", {{"path", p.string()}}).is_null());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(error_detail("editor_local_remove", {{"path", dir().string()}}),
            "remove " + dir().string() + " failed: Is a directory (os error 21)");

  const auto scratch = host_.ok("editor_temp_dir").get<std::string>();
  EXPECT_EQ(scratch, (host_.data_dir() / "editor-scratch").string());
  // Asking again with the folder already there must return the same path and no error.
  EXPECT_EQ(host_.ok("editor_temp_dir").get<std::string>(), scratch);
  // owner_all is 0700. A folder made with default rights under umask 022 would be 0755 and open to
  // other users.
  EXPECT_EQ(fs::status(scratch).permissions(), fs::perms::owner_all);
}

TEST(ShellWords, SplitsLikeAShellWithoutExpansion) {
  // The rules behind the rows: quoted and bare pieces that touch form one word, and empty quotes
  // give an empty word. A # opens a comment only at the start of a word, so a#b stays whole, and
  // the comment ends at the newline. A backslash before a newline removes both, and one at the
  // very end is kept. Inside double quotes it escapes only the quote, $, `, itself and a newline,
  // so \n there stays as two characters. Variables, ~ and * are never expanded.
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"code --wait", {"code", "--wait"}},
      {"  a \t b\n c  ", {"a", "b", "c"}},
      {"'/opt/My Editor/bin/ed' -n", {"/opt/My Editor/bin/ed", "-n"}},
      {R"("a"'b'c)", {"abc"}},
      {"a '' \"\"", {"a", "", ""}},
      {"# only a comment", {}},
      {"ed # comment\nnext", {"ed", "next"}},
      {"a#b", {"a#b"}},
      {R"(a\ b c\\d)", {"a b", "c\\d"}},
      {"one\\\ntwo", {"onetwo"}},
      {"end\\", {"end\\"}},
      {R"("\"\$\`\\ \n")", {"\"$`\\ \\n"}},
      {"\"a\\\nb\"", {"ab"}},
      {"'$HOME' ~ *", {"$HOME", "~", "*"}},
  };
  for (const auto& c : cases) {
    auto words = split_shell_words(c.line);
    ASSERT_TRUE(words.ok()) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
  // In the third line the last quote is escaped, so it belongs to the word and the opening quote
  // stays unclosed.
  for (const char* unclosed : {"vim 'abc", "vim \"abc", "vim \"abc\\\""}) {
    auto words = split_shell_words(unclosed);
    ASSERT_FALSE(words.ok()) << unclosed;
    EXPECT_EQ(words.error().detail, "missing closing quote");
  }
}

TEST(EditorArgv, PlaceholderOrAppendedPath) {
  // The path is put in after the command is split, so its space does not break it into two words
  // and it needs no quoting.
  EXPECT_EQ(*editor_argv("code --wait", "/a b.txt"), (std::vector<std::string>{"code", "--wait", "/a b.txt"}));
  EXPECT_EQ(*editor_argv("ed -multiInst {path}", "/x"), (std::vector<std::string>{"ed", "-multiInst", "/x"}));
  // Every placeholder is replaced, also inside a word, and once one is found the path is not
  // appended as well.
  EXPECT_EQ(*editor_argv("ed --line={path}:{path}", "/x"), (std::vector<std::string>{"ed", "--line=/x:/x"}));
  EXPECT_EQ(editor_argv("ed 'x", "/x").error().detail, "invalid editor command: missing closing quote");
  // Blank space or a comment alone gives no words. Without this refusal the appended path would
  // become the first word, the program to run.
  EXPECT_EQ(editor_argv("   ", "/x").error().detail, "editor command is empty");
  EXPECT_EQ(editor_argv("# nothing", "/x").error().detail, "editor command is empty");
}

// Each test runs in its own process, so the first started editor is editor-0.
TEST(ExternalEditor, StartsWithExactWordsAndReportsItsExit) {
  TestHost host;
  const auto out = host.home() / "args.txt";
  // The failed start comes first so that the editor-0 below also shows that a failed spawn uses up
  // no number.
  auto failed = host.invoke("editor_open_with", {{"command", "/no/such/editor"}, {"path", "/x"}});
  ASSERT_EQ(failed.kind, Reply::Kind::Error);
  EXPECT_EQ(failed.value["detail"].get<std::string>().rfind("spawn editor /no/such/editor failed: ", 0), 0u);

  // For sh -c the word after the script is $0, so "sh" is taken there and "$@" holds --wait and
  // the appended path. printf writes each on its own line, which shows that the path with a space
  // arrived as one argument.
  const std::string command = "sh -c 'printf \"%s\\n\" \"$@\" > " + out.string() + "; exit 2' sh --wait";
  const auto id = host.ok("editor_open_with", {{"command", command}, {"path", "/tmp/a b.txt"}});
  EXPECT_EQ(id, "editor-0");
  // The exit event has to come before the file is read, since only then has the script finished
  // writing it.
  auto exit = host.wait_event_named("editor://editor-0/exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload, Json::parse(R"({"success":false,"code":2,"error":"editor exited with status 2"})"));
  EXPECT_EQ(testing::read_file(out), "--wait\n/tmp/a b.txt\n");

  EXPECT_EQ(host.ok("editor_open_with", {{"command", "true"}, {"path", "/x"}}), "editor-1");
  exit = host.wait_event_named("editor://editor-1/exit");
  ASSERT_TRUE(exit);
  // The whole object is compared, so a successful exit must carry no error field at all.
  EXPECT_EQ(exit->payload, Json::parse(R"({"success":true,"code":0})"));
}

}  // namespace
}  // namespace pallex::desktop
