// Bad input as a careless or hostile page script sends it, through the
// command frame: each case gets a clear error, blocks nothing, and the next
// command is answered at once.

#include "support/files.hpp"
#include "support/png_fixture.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace pallex {
namespace {

using namespace std::chrono_literals;
using core::Json;
using core::Reply;
using Clock = std::chrono::steady_clock;

// Ends the test program when a call does not return in time: a call that
// blocks the main loop fails the run instead of hanging it.
class Watchdog {
 public:
  // The thread starts in the constructor's body, after the members have been initialised, because
  // it uses the mutex, the condition variable and the flag at once.
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The wait checks done_ itself, so a wake-up without cause does not end it, and a call that
      // finished before the thread got this far is not missed.
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      std::fprintf(stderr, "%s did not return within %lld s\n", what_.c_str(), static_cast<long long>(limit.count()));
      // A blocked call cannot be interrupted from this thread, so the whole program is ended. The
      // line printed before it tells which case was running.
      std::abort();
    });
  }
  // Sets the flag under the lock, wakes the thread and waits for it to end. Without the join the
  // thread could still use the mutex after it is destroyed, and destroying a running std::thread
  // ends the program.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The text of a refusal: the argument reader's message or the error's detail.
std::string refusal_text(const Reply& r) {
  // The two refusals have different shapes: an argument error is a plain text, while an error is
  // an object whose detail may be absent, in which case its code is used. A successful reply gets
  // the prefix "(ok) ", so a case can expect success with the same text search.
  if (r.kind == Reply::Kind::ArgError) return r.value.get<std::string>();
  if (r.kind == Reply::Kind::Error) return r.value.value("detail", r.value.value("code", ""));
  return "(ok) " + core::dump_json(r.value);
}

// One call and what it must answer: the kind of reply and a text it holds.
struct Case {
  // The field says is searched for anywhere in the text of the reply, so a case can name just the
  // part that matters.
  std::string what, command;
  Json args;
  Reply::Kind kind;
  std::string says;
};

// Brackets opened and closed to the given depth: 2 gives "[[]]". This is valid JSON, so only its
// depth can be refused.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Gives each test a running terminal, whose device path is known, and a FIFO with nobody at its
// other end. Both lie ready for calls that must refuse them without waiting.
class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = dir() / "tty-then-sleep";
    // The script prints the path of its terminal and then becomes sleep through exec, so the
    // terminal stays open with a single process behind it until it is killed.
    std::ofstream(script) << "#!/bin/sh\ntty\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto id = host_.invoke("pty_create", {{"shell", script.string()}, {"cols", 80}, {"rows", 24}}, 20000ms);
    ASSERT_EQ(id.kind, Reply::Kind::Ok) << core::dump_json(id.value);
    pty_ = id.value.get<std::string>();
    // The program names its terminal first thing.
    for (auto until = Clock::now() + 10s; Clock::now() < until && pts_.empty(); std::this_thread::sleep_for(20ms)) {
      // Output arrives some time after the program starts, so the terminal is asked again every 20
      // ms, for at most 10 s.
      const auto snapshot = host_.ok("pty_attach", {{"ptyId", pty_}});
      for (const auto& chunk : snapshot["chunks"]) {
        const auto text = chunk["data"].get<std::string>();
        // The path runs to the end of its line: "/dev/pts/7\r\n" gives "/dev/pts/7". If the piece
        // of output holds no line end, everything after the start is taken.
        if (const auto at = text.find("/dev/pts/"); at != std::string::npos)
          pts_ = text.substr(at, text.find_first_of("\r\n", at) - at);
      }
    }
    ASSERT_FALSE(pts_.empty()) << "the terminal's name never came";
    // Opening a FIFO in the usual way waits until the other end is opened, which nobody does here.
    // A command that opened it without care would therefore hang.
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
  }
  // This also runs when SetUp stops early, so the id may still be empty, with no terminal to kill.
  void TearDown() override {
    if (!pty_.empty()) host_.ok("pty_kill", {{"ptyId", pty_}});
  }

  std::filesystem::path dir() const { return host_.home().path(); }
  std::filesystem::path fifo() const { return dir() / "fifo"; }

  // The next command after a refusal: answered, and soon.
  void expect_still_answering(const std::string& after) {
    // A harmless command shows that the loop is free again. The elapsed time is checked as well as
    // the reply, because an answer that comes late would still mean that something was held up.
    const auto started = Clock::now();
    const auto next = host_.invoke("store_read", Json::object(), 2000ms);
    EXPECT_EQ(next.kind, Reply::Kind::Ok) << "after " << after;
    EXPECT_LT(Clock::now() - started, 2s) << "after " << after;
  }

  testing::TestHost host_;
  std::string pty_, pts_;
};

TEST_F(HostileInput, EachCaseIsRefusedClearlyAndTheNextCommandIsAnswered) {
  // Stored before the refusals so that the value can be compared afterwards; the deeply nested
  // store_write must not replace it.
  host_.ok("store_write", {{"json", R"({"kept":true})"}});
  std::ofstream(dir() / "notes.txt") << "just text\n";
  std::filesystem::create_directory(dir() / "folder");
  const auto png = testing::make_png(4, 4);
  auto without_iend = png;
  // The closing IEND chunk takes 12 bytes: 4 for the length, 4 for the type, no data and 4 for the
  // checksum. Cutting them leaves all the other chunks whole.
  without_iend.resize(png.size() - 12);
  auto zero_width = png;
  // In a PNG the width is at bytes 16 to 19, after the 8-byte signature and the 8 bytes of length
  // and type that open the first chunk.
  std::fill(zero_width.begin() + 16, zero_width.begin() + 20, 0);
  // The NUL is added as a separate one-character string because a C string literal would end at
  // it. Read as a C string, this path would be "named.cast", which the end of the test checks was
  // not created.
  const std::string nul_path = (dir() / "named.cast").string() + std::string(1, '\0') + "other";
  const Json serial_line = {{"baudRate", 9600}, {"cols", 80}, {"rows", 24}};
  // Returns a copy of the base with the given fields added or replaced. The base is taken by
  // value, so one case cannot change the request of another.
  auto with = [](Json base, const Json& more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  // A request that is valid as it stands. The cases below change one thing in it, so a refusal can
  // be put down to that change.
  const Json record = {{"backendId", pty_}, {"kind", "pty"}, {"format", "cast"}, {"path", (dir() / "r.cast").string()}};
  // The folder that the delete cases must not empty. The file in it is the evidence: it has to be
  // there at the end.
  std::filesystem::create_directory(dir() / "keep");
  std::ofstream(dir() / "keep" / "kept.txt") << "kept\n";
  // Cut at its NUL, this path would name the keep folder itself, so a delete that stopped reading
  // there would remove it.
  const std::string keep_nul = (dir() / "keep").string() + std::string(1, '\0') + "other";
  const std::string notes = (dir() / "notes.txt").string();
  ASSERT_EQ(::mkfifo((dir() / "pipe.tar").c_str(), 0600), 0);
  std::filesystem::create_directories(host_.data_dir());
  const auto known_hosts = host_.data_dir() / "known_hosts";
  // A FIFO takes the place of the application's own known_hosts, and another that of
  // ~/.ssh/config. These commands are given no path by the page, so the file they look up
  // themselves has to be the odd one.
  ASSERT_EQ(::mkfifo(known_hosts.c_str(), 0600), 0);
  std::filesystem::create_directories(dir() / ".ssh");
  ASSERT_EQ(::mkfifo((dir() / ".ssh" / "config").c_str(), 0600), 0);
  // Links to a folder of the user's, named as folders ("link/") by the deletes below.
  std::vector<std::filesystem::path> links_to_keep;
  // Makes a new link for each call, because a delete that succeeds uses it up, and returns its
  // path with the suffix added. The plain path is remembered for the final check. The calls run
  // while the table of cases is built, so all links exist before the first command.
  auto link_to_keep = [&](const std::string& suffix) {
    links_to_keep.push_back(dir() / ("to-keep-" + std::to_string(links_to_keep.size())));
    std::filesystem::create_directory_symlink(dir() / "keep", links_to_keep.back());
    return links_to_keep.back().string() + suffix;
  };
  // A socket, a device node of our own and a link to the FIFO: none is a file to write.
  const auto socket_path = dir() / "socket";
  ASSERT_TRUE(testing::make_unix_socket(socket_path));
  // Creating a device node takes a privilege that ordinary users do not have; without it the test
  // stops here.
  ASSERT_EQ(::mknod((dir() / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
  std::filesystem::create_symlink(fifo(), dir() / "to-fifo");
  // local_compress takes its fields inside "req". The source is a good file in each case, so the
  // archive path alone decides the outcome.
  auto compress = [&](const std::string& archive) {
    return Json{{"req", {{"srcPath", notes}, {"archivePath", archive}, {"format", "tar.gz"}}}};
  };

  // The cases share one set of files and one terminal. Apart from the four deletes of links, which
  // succeed and remove only their link, each must leave them as they were, and the checks after
  // the loop look at the whole set.
  const Case cases[] = {
      {"JSON nested 60000 deep in the store", "store_write", {{"json", nested(60000)}}, Reply::Kind::Error,
       "JSON nested deeper than 256 levels"},
      {"arguments as a list", "store_read", Json::array(), Reply::Kind::ArgError, "the arguments must be an object, not sequence"},
      {"arguments as a text", "store_read", Json("x"), Reply::Kind::ArgError, "the arguments must be an object, not string"},
      {"arguments as a number", "store_read", Json(5), Reply::Kind::ArgError, "the arguments must be an object, not integer"},
      // A path with a NUL would name another file than the one given.
      {"NUL in cast_load", "cast_load", {{"path", nul_path}}, Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in save_terminal_image", "save_terminal_image", {{"path", nul_path}, {"png", png}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in serial_create", "serial_create", with(serial_line, {{"path", nul_path}}), Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in pty_create's cwd", "pty_create", {{"shell", "sh"}, {"cwd", nul_path}, {"cols", 80}, {"rows", 24}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in reveal_in_dir", "reveal_in_dir", {{"path", nul_path}}, Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in recorder_start", "recorder_start", with(record, {{"path", nul_path}}), Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in fs_delete", "fs_delete", {{"path", keep_nul}}, Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in fs_delete_with_progress", "fs_delete_with_progress", {{"opId", "d"}, {"path", keep_nul}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in fs_write_text", "fs_write_text", {{"path", nul_path}, {"content", "x"}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in fs_copy_file", "fs_copy_file", {{"src", notes}, {"dest", nul_path}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in local_extract", "local_extract", {{"archivePath", "a.tar"}, {"destDir", nul_path}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in local_compress", "local_compress", compress(nul_path), Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in editor_local_write_text", "editor_local_write_text", {{"path", nul_path}, {"content", "x"}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in editor_local_remove", "editor_local_remove", {{"path", keep_nul}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in preview_local_read_bytes", "preview_local_read_bytes", {{"path", nul_path}, {"maxBytes", 10}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in key_fingerprint", "key_fingerprint", {{"keyPath", nul_path}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in plugin_install_from_path", "plugin_install_from_path", {{"src", nul_path}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      // A program name cut at a NUL would start the shorter name.
      {"NUL in sidecar_spawn's binPath", "sidecar_spawn",
       {{"pluginId", "demo"}, {"binPath", std::string("bin/tool\0x", 10)}, {"args", Json::array()}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in process_spawn's command", "process_spawn",
       {{"pluginId", "demo"}, {"command", std::string("/bin/true\0x", 11)}, {"args", Json::array()}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in process_spawn's cwd", "process_spawn",
       {{"pluginId", "demo"}, {"command", "true"}, {"args", Json::array()}, {"cwd", keep_nul}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      // A remote path with a NUL would name another file on the server, which
      // reads paths up to their first NUL; refused before any session is looked up.
      {"NUL in sftp_list", "sftp_list", {{"sessionId", "s"}, {"path", keep_nul}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in sftp_rename", "sftp_rename", {{"sessionId", "s"}, {"oldPath", "/a"}, {"newPath", keep_nul}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      {"NUL in a list of remote deletes", "sftp_delete_many_with_progress",
       {{"opId", "d"}, {"sessionId", "s"}, {"paths", Json::array({"/a", keep_nul})}}, Reply::Kind::ArgError,
       "a path with a NUL character"},
      {"NUL in sftp_search's root", "sftp_search", {{"opId", "q"}, {"sessionId", "s"}, {"root", keep_nul}, {"query", "x"}},
       Reply::Kind::ArgError, "a path with a NUL character"},
      // Nothing waits on a FIFO or a device.
      {"writing text into a FIFO", "fs_write_text", {{"path", fifo().string()}, {"content", "x"}}, Reply::Kind::Error,
       "not a regular file"},
      {"extracting a FIFO", "local_extract", {{"archivePath", (dir() / "pipe.tar").string()}, {"destDir", (dir() / "out").string()}},
       Reply::Kind::Error, "not a regular file"},
      {"compressing into a FIFO", "local_compress", compress(fifo().string()), Reply::Kind::Error, "not a regular file"},
      {"compressing into a socket", "local_compress", compress(socket_path.string()), Reply::Kind::Error,
       "not a regular file"},
      // Only a regular file is replaced by a write, also through a link.
      {"writing text onto a socket", "fs_write_text", {{"path", socket_path.string()}, {"content", "x"}},
       Reply::Kind::Error, "not a regular file"},
      {"writing text onto a device", "fs_write_text", {{"path", (dir() / "zero").string()}, {"content", "x"}},
       Reply::Kind::Error, "not a regular file"},
      {"saving the editor's text onto a FIFO", "editor_local_write_text", {{"path", fifo().string()}, {"content", "x"}},
       Reply::Kind::Error, "not a regular file"},
      {"saving the editor's text onto a socket", "editor_local_write_text",
       {{"path", socket_path.string()}, {"content", "x"}}, Reply::Kind::Error, "not a regular file"},
      {"saving the editor's text onto a device", "editor_local_write_text",
       {{"path", (dir() / "zero").string()}, {"content", "x"}}, Reply::Kind::Error, "not a regular file"},
      {"saving the editor's text through a link to a FIFO", "editor_local_write_text",
       {{"path", (dir() / "to-fifo").string()}, {"content", "x"}}, Reply::Kind::Error, "not a regular file"},
      {"saving the editor's text onto a folder", "editor_local_write_text",
       {{"path", (dir() / "folder").string()}, {"content", "x"}}, Reply::Kind::Error, "Is a directory"},
      {"copying onto a socket", "fs_copy_file", {{"src", notes}, {"dest", socket_path.string()}}, Reply::Kind::Error,
       "not a regular file"},
      // "link/" names the link, not the folder it points to: the folder's files stay.
      {"deleting link/", "fs_delete", {{"path", link_to_keep("/")}}, Reply::Kind::Ok, "(ok) null"},
      {"deleting link/.", "fs_delete", {{"path", link_to_keep("/.")}}, Reply::Kind::Ok, "(ok) null"},
      {"deleting link// with progress", "fs_delete_with_progress", {{"opId", "l1"}, {"path", link_to_keep("//")}},
       Reply::Kind::Ok, "(ok) null"},
      {"deleting link/./ with progress", "fs_delete_with_progress", {{"opId", "l2"}, {"path", link_to_keep("/./")}},
       Reply::Kind::Ok, "(ok) null"},
      {"known_hosts that is a FIFO", "known_hosts_list", Json::object(), Reply::Kind::Error, "not a regular file"},
      {"~/.ssh/config that is a FIFO", "ssh_config_parse", Json::object(), Reply::Kind::Error, "not a regular file"},
      {"recording into a FIFO", "recorder_start", with(record, {{"path", fifo().string()}}), Reply::Kind::Error,
       "not a regular file"},
      {"loading a FIFO", "cast_load", {{"path", fifo().string()}}, Reply::Kind::Error, "not a regular file"},
      {"loading /dev/ptmx", "cast_load", {{"path", "/dev/ptmx"}}, Reply::Kind::Error, "not a regular file"},
      {"loading /dev/zero", "cast_load", {{"path", "/dev/zero"}}, Reply::Kind::Error, "not a regular file"},
      // Only a cast file loads as one.
      {"loading /proc/self/environ", "cast_load", {{"path", "/proc/self/environ"}}, Reply::Kind::Error, "not a cast file"},
      {"loading a file without a header", "cast_load", {{"path", (dir() / "notes.txt").string()}}, Reply::Kind::Error,
       "not a cast file"},
      // A recording needs a terminal, a size and an environment a header can hold.
      {"recording a terminal that does not exist", "recorder_start", with(record, {{"backendId", "no-such"}}),
       Reply::Kind::Error, "terminal not found: no-such"},
      {"recording 0 columns", "recorder_start", with(record, {{"cols", 0}}), Reply::Kind::Error, "at least one column"},
      {"recording 0 rows", "recorder_start", with(record, {{"rows", 0}}), Reply::Kind::Error, "at least one column and one row"},
      {"recording a name with =", "recorder_start", with(record, {{"env", Json::array({Json::array({"A=B", "c"})})}}),
       Reply::Kind::Error, "invalid environment variable name"},
      {"recording a name with NUL", "recorder_start",
       with(record, {{"env", Json::array({Json::array({std::string("A\0B", 3), "c"})})}}), Reply::Kind::Error,
       "invalid environment variable name"},
      // An image is saved only into a regular file, and only whole.
      {"saving onto /dev/full", "save_terminal_image", {{"path", "/dev/full"}, {"png", png}}, Reply::Kind::Error,
       "not a regular file"},
      {"saving onto a FIFO", "save_terminal_image", {{"path", fifo().string()}, {"png", png}}, Reply::Kind::Error,
       "not a regular file"},
      {"saving onto a folder", "save_terminal_image", {{"path", (dir() / "folder").string()}, {"png", png}},
       Reply::Kind::Error, "not a regular file"},
      {"saving a PNG without its end", "save_terminal_image", {{"path", (dir() / "cut.png").string()}, {"png", without_iend}},
       Reply::Kind::Error, "Invalid image: incomplete (no IEND chunk)"},
      {"saving a PNG of width 0", "save_terminal_image", {{"path", (dir() / "flat.png").string()}, {"png", zero_width}},
       Reply::Kind::Error, "Invalid image: width or height is 0"},
      // A terminal of our own is no serial port.
      {"opening our own terminal as a port", "serial_create", with(serial_line, {{"path", pts_}}), Reply::Kind::Error,
       "it is the terminal of one of this program's sessions"},
  };
  for (const auto& c : cases) {
    Reply r;
    {
      // The guard covers just the call and ends with this block. Its 20 s are longer than the 15 s
      // the host waits for a reply, so a reply that merely fails to come is reported by the host,
      // and the guard acts only when the call itself never returns.
      const Watchdog watchdog(20s, c.what);
      r = host_.invoke(c.command, c.args, 15000ms);
    }
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << core::dump_json(r.value);
    EXPECT_NE(refusal_text(r).find(c.says), std::string::npos) << c.what << ": " << refusal_text(r);
    // Run after each case and not once at the end, so that a loop left blocked is blamed on the
    // case that did it.
    expect_still_answering(c.what);
  }

  // Nothing was made or changed by the refusals.
  EXPECT_EQ(host_.ok("store_read"), R"({"kept":true})");
  // symlink_status neither opens the file nor follows a link, so asking about a FIFO does not
  // wait. Checking the type also shows a write that put a regular file in its place under the same
  // name.
  for (const auto& path : {fifo(), dir() / "pipe.tar", known_hosts, dir() / ".ssh" / "config"})
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::fifo) << path;
  EXPECT_EQ(std::filesystem::symlink_status(socket_path).type(), std::filesystem::file_type::socket);
  EXPECT_EQ(std::filesystem::symlink_status(dir() / "zero").type(), std::filesystem::file_type::character);
  // A save through the link must replace neither the link nor the FIFO it leads to.
  EXPECT_TRUE(std::filesystem::is_symlink(dir() / "to-fifo"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "keep" / "kept.txt"));
  // The link itself is looked at, not what it points to: the links must be gone although their
  // folder remains.
  for (const auto& link : links_to_keep) EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << link;
  // The output names used by refused cases. A file left under one of them would mean that the
  // command created it before checking its input.
  for (const char* name : {"named.cast", "r.cast", "cut.png", "flat.png", "out"})
    EXPECT_FALSE(std::filesystem::exists(dir() / name)) << name;
  EXPECT_FALSE(std::filesystem::is_directory(dir() / "folder.png"));
  // The serial case was given this terminal's path. It is still running, so the refusal came
  // without disturbing the session.
  EXPECT_EQ(host_.ok("pty_attach", {{"ptyId", pty_}})["running"], true) << "our terminal was not taken";
}

// Synchronous commands run on the main loop: on huge input they still answer
// at once (a cap refuses what would take long, a write to a process that reads
// nothing is queued), and the next command is answered soon after.
TEST_F(HostileInput, HugeInputDoesNotHoldTheMainLoop) {
  // Makes a file that reports the full size but takes up almost no disk space, because growing it
  // writes no data. resize_file needs an existing file, hence the empty one made first.
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    const auto path = dir() / name;
    std::ofstream{path};
    std::filesystem::resize_file(path, size);
    return path.string();
  };
  // A plugin with a 250 MB entry script, and one with a 250 MB manifest (both sparse).
  const auto plugins = host_.data_dir() / "plugins";
  std::filesystem::create_directories(plugins / "huge");
  // This manifest is small and valid, so that reading the plugin gets as far as the huge script.
  // The second plugin below fails one step earlier, at the manifest.
  std::ofstream(plugins / "huge" / "plugin.json") << R"({"id": "huge"})";
  std::ofstream{plugins / "huge" / "main.js"};
  // 250 << 20 is 262,144,000 bytes, the size that the expected message names.
  std::filesystem::resize_file(plugins / "huge" / "main.js", 250ull << 20);
  std::filesystem::create_directories(plugins / "huge-manifest");
  std::ofstream{plugins / "huge-manifest" / "plugin.json"};
  std::filesystem::resize_file(plugins / "huge-manifest" / "plugin.json", 250ull << 20);
  // 200,000 entries in the application's known_hosts.
  {
    std::ofstream known_hosts(host_.data_dir() / "known_hosts");
    // Apart from the number, each line has 94 characters with its line end. The numbers 0 to
    // 199999 have 1,088,890 digits together, so the file has 200,000 × 94 + 1,088,890 = 19,888,890
    // bytes, as the expected message says. Changing a line here changes that figure.
    for (int i = 0; i < 200000; ++i)
      known_hosts << "host" << i << ".example ssh-ed25519 "
                  << "AAAAC3NzaC1lZDI1NTE5AAAAIGpiuBxt8Syswb56i+Jle61XWP0VUdUVGWycPCyyEJgq\n";
  }
  // sleep does not read its input, so whatever is written to it stays in the pipe. The 4 MiB sent
  // below are far more than a pipe holds by default, and a plain blocking write would wait until
  // the process ended.
  const auto spawned = host_.invoke("process_spawn", {{"pluginId", "huge"}, {"command", "sleep"},
                                                      {"args", Json::array({"60"})}});
  ASSERT_EQ(spawned.kind, Reply::Kind::Ok) << core::dump_json(spawned.value);
  const std::string reads_nothing = spawned.value.get<std::string>();
  // A limit of 1 TiB asked for by the page, far above the files used here. The refusals must name
  // 16777216 (16 MiB), which shows that the program's own cap applies however much the page
  // allows.
  const std::uint64_t huge_max = 1ull << 40;

  // The sizes in the messages follow from the shifts: 1 << 30 is 1073741824 and 300 << 20 is
  // 314572800. The last case is the one that must succeed, since its data is queued and not
  // refused.
  const Case cases[] = {
      {"editor_local_read_bytes of 1 GiB", "editor_local_read_bytes",
       {{"path", sparse("gig.bin", 1ull << 30)}, {"maxBytes", huge_max}}, Reply::Kind::Error,
       "file too large for preview: 1073741824 bytes (limit 16777216)"},
      {"editor_local_read_text of 300 MB", "editor_local_read_text",
       {{"path", sparse("big.txt", 300ull << 20)}, {"maxBytes", huge_max}}, Reply::Kind::Error,
       "file too large for built-in editor: 314572800 bytes (limit 16777216)"},
      {"plugin_read_bundle of a 250 MB script", "plugin_read_bundle", {{"id", "huge"}}, Reply::Kind::Error,
       "main.js: file too large (262144000 bytes, limit 16777216)"},
      {"plugin_read_bundle of a 250 MB manifest", "plugin_read_bundle", {{"id", "huge-manifest"}}, Reply::Kind::Error,
       "plugin.json: file too large ("},
      {"known_hosts_list of 200,000 lines", "known_hosts_list", Json::object(), Reply::Kind::Error,
       "file too large (19888890 bytes, limit 1048576)"},
      {"process_write of 4 MiB to a process that reads nothing", "process_write",
       {{"procId", reads_nothing}, {"data", std::string(4 << 20, 'x')}}, Reply::Kind::Ok, "(ok) null"},
  };
  for (const auto& c : cases) {
    Reply r;
    const auto started = Clock::now();
    {
      // Allows more time than the 50 s of the call, for the same reason as in the test above. The
      // strict limit is the one second checked below; these long ones only let a slow run be
      // measured and reported.
      const Watchdog watchdog(60s, c.what);
      r = host_.invoke(c.command, c.args, 50000ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // The reply is cut to 300 characters so that a failure does not fill the log with file
    // contents.
    EXPECT_EQ(r.kind, c.kind) << c.what << ": " << refusal_text(r).substr(0, 300);
    EXPECT_NE(refusal_text(r).find(c.says), std::string::npos) << c.what << ": " << refusal_text(r).substr(0, 300);
    EXPECT_LT(took, 1000ms) << c.what << " held the main loop";
    expect_still_answering(c.what);
  }
  // The process would otherwise go on sleeping after the test has no more use for it.
  host_.ok("process_kill", {{"procId", reads_nothing}});
}

// An unknown id is named in the refusal, but a huge one only in part: a page
// that sends 1 MiB of id gets a short error back, not the megabyte.
TEST_F(HostileInput, AHugeUnknownIdIsEchoedOnlyInPart) {
  // 1 << 20 characters make 1 MiB. It is a valid text, so it passes the argument reader and is
  // refused only when the id is looked up, which is why the kind expected below is Error.
  const std::string huge(1 << 20, 'A');
  // The expected texts hold the start of the id, so the reader can still recognise it. The
  // sftp_list case also expects the "…" that marks the cut.
  const struct {
    const char* command;
    Json args;
    const char* says;
  } cases[] = {
      {"pty_attach", {{"ptyId", huge}}, "pty not found: AAAA"},
      {"serial_write", {{"serialId", huge}, {"data", "x"}}, "serial port not found: AAAA"},
      {"recorder_stop", {{"recorderId", huge}}, "recorder not found: AAAA"},
      {"ssh_attach_channel", {{"channelId", huge}}, "ssh channel not found: AAAA"},
      {"sftp_list", {{"sessionId", huge}, {"path", "/"}}, "AAAA…"},
  };
  for (const auto& c : cases) {
    const auto r = host_.invoke(c.command, c.args, 15000ms);
    EXPECT_EQ(r.kind, Reply::Kind::Error) << c.command;
    const auto text = refusal_text(r);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.command << ": " << text.substr(0, 200);
    // The limit is for the whole message, the fixed words included. The failure output above is
    // shortened as well, in case the id does come back in full.
    EXPECT_LT(text.size(), 300u) << c.command;
  }
}

}  // namespace
}  // namespace pallex
