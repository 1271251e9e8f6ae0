// SFTP sessions on real SSH sessions to a loopback sshd, and the remote
// browser's commands invoked as the page invokes them.
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "../ssh/session_fixture.hpp"

#include "fixtures/tcp_relay.hpp"
#include "ssh/limits.hpp"
#include "sftp/browser.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "core/operations.hpp"
#include "sftp/wire.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace pallex::sftp {
namespace {

namespace fs = std::filesystem;
using pallex::testing::SshdFixture;
using pallex::testing::SshdOptions;

// A folder the test user owns, so the server (running as that user) may write in it.
class UserFolder {
 public:
  // The folder belongs to the user running the tests until its owner is changed here; without that
  // the server, running as another user, could not create or remove entries in it.
  UserFolder() { give_to_test_user(dir_.path()); }
  // Joining an empty name with std::filesystem would leave a trailing slash, so the folder itself
  // is returned by its plain path. ListAndStat relies on that when it adds a "/" of its own.
  std::string path(const std::string& name = "") const { return name.empty() ? dir_.path().string() : (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its owner changes and before a server reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    give_to_test_user(dir_ / name);
  }
  // A failed ASSERT returns from this function only: the test is marked as failed, but its body
  // runs on. chown follows symlinks, so trees that contain links go through
  // give_tree_to_test_user, which uses lchown below the root.
  static void give_to_test_user(const fs::path& p) {
    const passwd* pw = ::getpwnam(SshdFixture::user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

 private:
  pallex::testing::TempDir dir_;
};

// Uses lstat, so a link reports its own mode and not its target's. The result includes the file
// type bits, which callers mask off; a path that cannot be looked up gives 0 and so fails a
// comparison with 0755 or 0600.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Gives each test an sshd, a folder its user can write in and one open SSH session. Tests either
// await the session functions directly or send page commands through host_, and TearDown then
// requires that the channel slots have come back.
class SftpOverSsh : public ::testing::Test {
 protected:
  // sshd_ is built together with the fixture object, before SetUp runs, so a derived fixture has
  // to hand its server options in here.
  explicit SftpOverSsh(SshdOptions options = {}) : sshd_(std::move(options)) {}
  void SetUp() override {
    // ssh_timing() returns a reference to shared settings, which SftpOnADeadTransport shortens to
    // 800 ms; the defaults are put back here so that the order of the tests does not matter.
    ssh::ssh_timing() = ssh::SshTiming{};  // before any work: tasks of closed sessions still read it
    (void)SshdFixture::user();  // the test user exists before its folder is handed over
    folder_.emplace();
    session_ = ssh::testing::open_test_session(sshd_);
  }
  void TearDown() override {
    // An idle session still holds its channel. Unless it is closed first, the slot check below
    // would take a session kept for reuse for a leak.
    sftp::close_idle_sftp_sessions();  // transfers that ended well left theirs for the next one
    EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_)) << "an SFTP session kept its channel";
    core::block_on(ssh::close_ssh_session(session_));
  }
  // Adds the id by which a command finds its SSH session, so a test spells out only the arguments
  // it is about. The default is an empty JSON object, not null.
  core::Json args(core::Json more = core::Json::object()) {
    more["sessionId"] = session_->id();
    return more;
  }
  std::string error_of(const core::Reply& reply) { return reply.value.dump(); }

  // Members are destroyed in reverse order, so the session handle and the folder go before the
  // sshd and the host.
  pallex::testing::TestHost host_;
  SshdFixture sshd_;
  // Optional so that it is built in SetUp, once the test user exists, and not with the fixture
  // object.
  std::optional<UserFolder> folder_;
  std::shared_ptr<ssh::SshSession> session_;
};

// Uses the session functions without the page's commands: open, list, stat, a short read, a long
// read, close. The first step that fails returns its own error text, which then shows in the final
// assertion.
TEST_F(SftpOverSsh, OpensWorksAndClosesOnItsOwnChannel) {
  folder_->write("a.txt", "hello over ssh");
  std::string big_content(200 * 1024, '\0');
  // 200 KiB takes four requests of at most 64 KiB: three full ones and one of 8 KiB. The pattern
  // repeats every 251 bytes, and 65536 % 251 is 25, so each part begins at a different place in
  // it. Parts that are swapped or repeated therefore change the content.
  for (std::size_t i = 0; i < big_content.size(); ++i) big_content[i] = char(i * 31 % 251);
  folder_->write("big.bin", big_content);
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine's frame.
  // Both run and work are named locals for that reason: they must outlive the awaits on what they
  // return.
  auto run = [&]() -> core::Task<core::Result<std::string>> {
    auto opening = open_sftp_session(session_->id());
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    auto& client = opened->client();
    auto work = [&]() -> core::Task<SftpResult<std::string>> {
      auto root = co_await client.read_dir("/");
      if (!root) co_return root.error();
      const bool has_tmp = std::any_of(root->begin(), root->end(), [](const DirEntry& e) { return e.filename == "tmp"; });
      // An OpenSSH server does send "." and ".." in its listings, so read_dir has to leave them
      // out.
      const bool has_dots = std::any_of(root->begin(), root->end(), [](const DirEntry& e) { return e.filename == "." || e.filename == ".."; });
      if (!has_tmp || has_dots) co_return SftpError::other("unexpected listing of /");
      const std::string file = folder_->path("a.txt");
      auto attrs = co_await client.stat(file);
      if (!attrs) co_return attrs.error();
      // "hello over ssh" is 14 bytes long.
      if (attrs->size != 14u) co_return SftpError::other("wrong size");
      auto handle = co_await client.open(file, wire::kOpenRead);
      if (!handle) co_return handle.error();
      // The result is looked at only after the handle is closed, so a failed read does not leave
      // the handle open. Asking for 4096 bytes of a 14-byte file has to give just the 14.
      auto chunk = co_await client.read(*handle, 0, 4096);
      (void)co_await client.close(*handle);
      if (!chunk) co_return chunk.error();
      // A read can succeed and still hold no value, so both layers are tested before the data is
      // used.
      if (!*chunk) co_return SftpError::other("no data");
      auto data = (*chunk)->data();
      // The server allows 255 KiB a request; over a channel, 64 KiB are asked
      // for, and a longer read comes back whole from its parts.
      if (client.sizes().read_length != kChannelRequestLength || client.sizes().write_length != kChannelRequestLength)
        co_return SftpError::other("request lengths " + std::to_string(client.sizes().read_length) + "/" +
                                   std::to_string(client.sizes().write_length));
      auto big = co_await client.open(folder_->path("big.bin"), wire::kOpenRead);
      if (!big) co_return big.error();
      auto whole = co_await client.read(*big, 0, 200 * 1024);
      (void)co_await client.close(*big);
      if (!whole || !*whole) co_return SftpError::other("the long read failed");
      const auto got = (*whole)->data();
      // Compares the content as well as the length, since parts joined in the wrong order would
      // still add up to 200 KiB.
      if (std::string(got.begin(), got.end()) != big_content) co_return SftpError::other("the long read differs");
      co_return std::string(data.begin(), data.end());
    };
    // The work has to be over before *opened is moved away below, because client refers to a
    // member of it.
    auto worked = co_await work();
    core::Result<std::string> outcome = worked ? core::Result<std::string>(*worked) : core::fail(worked.error().text());
    // The session is closed whether the work succeeded or failed. The outcome travels through the
    // close, and what the close returns is the result the test sees.
    auto closing = close_sftp_session(std::move(*opened), std::move(outcome));
    co_return co_await std::move(closing);
  };
  auto out = core::block_on(run());
  ASSERT_TRUE(out) << core::fmt_app_error(out.error());
  EXPECT_EQ(*out, "hello over ssh");
}

TEST_F(SftpOverSsh, ManySessionsAtOnceWaitForSlotsAndGiveThemBack) {
  // More concurrent sessions than the SSH session has channel slots (8).
  folder_->write("f", "x");
  // Each thread blocks on a stat of its own, which needs a channel. With all 20 in flight at once,
  // 8 can hold a slot and 12 have to wait for one instead of failing.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto entry = core::block_on(sftp_stat(session_->id(), folder_->path("f")));
      // Three things must hold: the call succeeded, it found an entry, and the entry has the one
      // byte written above. A missing path would pass the first test and fail the second.
      if (entry && *entry && (*entry)->size == 1) ++good;
    });
  for (auto& t : threads) t.join();
  // Half of the check; that the slots are free again is tested in TearDown.
  EXPECT_EQ(good.load(), 20);
}

TEST_F(SftpOverSsh, UnknownOrClosedSshSession) {
  auto unknown = core::block_on(open_sftp_session("no-such-session"));
  ASSERT_FALSE(unknown);
  // fmt_app_error joins code and detail with ": ", while the page's reply below carries them as
  // two JSON fields.
  EXPECT_EQ(core::fmt_app_error(unknown.error()), "sftp.ssh_session_not_found: no-such-session");

  auto reply = host_.invoke("sftp_list", {{"sessionId", "gone"}, {"path", "/"}});
  EXPECT_EQ(error_of(reply), R"({"code":"sftp.ssh_session_not_found","detail":"gone"})");
  // A session id of 1 MiB must not be echoed in full: the detail keeps its first 100 characters
  // and ends in an ellipsis.
  auto huge = host_.invoke("sftp_list", {{"sessionId", std::string(1 << 20, 'x')}, {"path", "/"}});
  EXPECT_EQ(huge.value.value("detail", ""), std::string(100, 'x') + "\u2026");

  // A malformed argument is refused by the reader before any session is looked up.
  auto bad_mode = host_.invoke("sftp_chmod", args({{"path", "/x"}, {"mode", -1}}));
  EXPECT_EQ(bad_mode.kind, core::Reply::Kind::ArgError);
}

TEST_F(SftpOverSsh, ListAndStat) {
  folder_->write("b.txt", "12345");
  fs::create_directory(folder_->path("sub"));
  fs::create_symlink(folder_->path("sub"), folder_->path("link"));
  // Set explicitly, so that the "rw-r--r--" expected below does not depend on the umask of the
  // test process.
  fs::permissions(folder_->path("b.txt"), fs::perms(0644));

  // Entry paths join without a doubled '/', with or without a trailing one.
  for (const std::string& dir : {folder_->path(), folder_->path() + "/"}) {
    auto list = host_.ok("sftp_list", args({{"path", dir}}));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 3u) << list.dump();
    for (const auto& e : list) {
      // The expected path is built from the folder without its slash, so the second pass, which
      // lists "dir/", has to give the same paths as the first.
      EXPECT_EQ(e["path"].get<std::string>(), folder_->path(e["name"].get<std::string>()));
      if (e["name"] == "b.txt") {
        EXPECT_EQ(e["kind"], "file");
        EXPECT_EQ(e["size"], 5);
        EXPECT_EQ(e["permissions"], "rw-r--r--");
      }
      if (e["name"] == "sub") {
        EXPECT_EQ(e["kind"], "dir");
      }
      if (e["name"] == "link") {
        EXPECT_EQ(e["kind"], "symlink");
      }
    }
  }
  auto root = host_.ok("sftp_list", args({{"path", "/"}}));
  // The root already ends in a slash, so a plain join would turn "tmp" into "//tmp" where "/tmp"
  // is expected.
  for (const auto& e : root) EXPECT_EQ(e["path"].get<std::string>(), "/" + e["name"].get<std::string>());

  // Stat describes the link itself and not the folder behind it, in agreement with the listing.
  auto link = host_.ok("sftp_stat", args({{"path", folder_->path("link")}}));
  EXPECT_EQ(link["kind"], "symlink");
  EXPECT_EQ(link["name"], "link");
  // The root has no last path component, hence the empty name.
  EXPECT_EQ(host_.ok("sftp_stat", args({{"path", "/"}}))["name"], "");
  // For stat, a missing path is a valid answer, null. Listing a missing path, tested below, is an
  // error.
  EXPECT_EQ(host_.ok("sftp_stat", args({{"path", folder_->path("missing")}})), core::Json(nullptr));

  auto not_a_dir = host_.invoke("sftp_list", args({{"path", folder_->path("b.txt")}}));
  EXPECT_EQ(not_a_dir.value["code"], "sftp.readdir_failed");
  // Only the path prefix is fixed here; the text after it is left open.
  EXPECT_TRUE(not_a_dir.value["detail"].get<std::string>().starts_with(folder_->path("b.txt") + ": ")) << not_a_dir.value;
  auto missing = host_.invoke("sftp_list", args({{"path", folder_->path("missing")}}));
  // The whole reply is compared as text, doubled wording included. The delete commands report a
  // missing path differently, under error.fallback, so the two texts cannot be shared.
  EXPECT_EQ(missing.value.dump(),
            core::Json({{"code", "sftp.readdir_failed"}, {"detail", folder_->path("missing") + ": No such file: No such file"}}).dump());
}

TEST_F(SftpOverSsh, MakeCreateRenameChmod) {
  const std::string dir = folder_->path("new");
  EXPECT_EQ(host_.ok("sftp_mkdir", args({{"path", dir}})), core::Json(nullptr));
  // rwxr-xr-x whatever the server's umask.
  EXPECT_EQ(mode_of(dir) & 07777, 0755u);
  auto again = host_.invoke("sftp_mkdir", args({{"path", dir}}));
  EXPECT_EQ(again.value["code"], "sftp.mkdir_failed");
  // Version 3 of the SFTP protocol, which OpenSSH speaks, has no status for a name that already
  // exists, so the server can answer only with its general "Failure".
  EXPECT_TRUE(again.value["detail"].get<std::string>().starts_with(dir + ": Failure")) << again.value;
  auto no_parent = host_.invoke("sftp_mkdir", args({{"path", folder_->path("none/deeper")}}));
  EXPECT_EQ(no_parent.value["code"], "sftp.mkdir_failed");

  const std::string file = folder_->path("new/empty");
  EXPECT_EQ(host_.ok("sftp_create_file", args({{"path", file}})), core::Json(nullptr));
  EXPECT_EQ(fs::file_size(file), 0u);
  // 0022 removes the write bits of group and others. 0644 has neither of them, so the expected
  // mode stays 0644.
  EXPECT_EQ(mode_of(file) & 0777, 0644u & ~0022u);
  // An existing file is refused and keeps its content.
  folder_->write("kept", "content");
  auto exists = host_.invoke("sftp_create_file", args({{"path", folder_->path("kept")}}));
  EXPECT_EQ(exists.value.dump(), core::Json({{"code", "sftp.create_file_failed"},
                                             {"detail", folder_->path("kept") + ": file already exists"}}).dump());
  // Seven bytes are "content" untouched; an open that truncated the file before refusing would
  // have left 0.
  EXPECT_EQ(fs::file_size(folder_->path("kept")), 7u);
  // A folder where a file's folder is wanted.
  auto under_file = host_.invoke("sftp_create_file", args({{"path", folder_->path("kept/x")}}));
  EXPECT_EQ(under_file.value["code"], "sftp.create_file_failed");

  const std::string renamed = folder_->path("renamed");
  EXPECT_EQ(host_.ok("sftp_rename", args({{"oldPath", file}, {"newPath", renamed}})), core::Json(nullptr));
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_FALSE(fs::exists(file));
  // Onto an existing name: refused, both stay.
  auto onto = host_.invoke("sftp_rename", args({{"oldPath", renamed}, {"newPath", folder_->path("kept")}}));
  EXPECT_EQ(onto.value["code"], "sftp.rename_failed");
  EXPECT_TRUE(onto.value["detail"].get<std::string>().starts_with(renamed + " -> " + folder_->path("kept") + ": "))
      << onto.value;
  EXPECT_EQ(fs::file_size(folder_->path("kept")), 7u);

  EXPECT_EQ(host_.ok("sftp_chmod", args({{"path", renamed}, {"mode", 0600}})), core::Json(nullptr));
  // st_mode also holds the file type, which makes it 0100600 for this regular file. The mask 07777
  // keeps the permission bits along with setuid, setgid and sticky.
  EXPECT_EQ(mode_of(renamed) & 07777, 0600u);
  EXPECT_EQ(host_.ok("sftp_stat", args({{"path", dir}}))["permissions"], "rwxr-xr-x");
  // 010000 is the first value above 07777. It fails with the command's own error code, unlike the
  // -1 in UnknownOrClosedSshSession, which is refused as a bad argument. The file must keep the
  // mode 0600 set before.
  auto too_big = host_.invoke("sftp_chmod", args({{"path", renamed}, {"mode", 010000}}));
  EXPECT_EQ(too_big.value["code"], "sftp.chmod_failed");
  EXPECT_EQ(mode_of(renamed) & 07777, 0600u);
  auto chmod_missing = host_.invoke("sftp_chmod", args({{"path", folder_->path("missing")}, {"mode", 0644}}));
  EXPECT_EQ(chmod_missing.value.dump(), core::Json({{"code", "sftp.chmod_failed"},
                                                    {"detail", folder_->path("missing") + ": No such file: No such file"}}).dump());
}

// Ownership of a whole tree made here goes to the test user.
void give_tree_to_test_user(const fs::path& root) {
  // The iterator below yields only what lies under the root, so the root is handed over
  // separately.
  UserFolder::give_to_test_user(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const passwd* pw = ::getpwnam(SshdFixture::user().c_str());
    // lchown changes a link itself, where chown would go through it and change the target. The
    // iterator does not enter linked folders by default either.
    ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
}

// Counts what lies below the root but not the root itself, so callers add 1 for it. A link counts
// as one entry and is not entered.
std::size_t entries_below(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST_F(SftpOverSsh, DeletesTreesWithoutFollowingLinks) {
  const fs::path keep = folder_->path("keep"), tree = folder_->path("tree");
  fs::create_directories(keep);
  std::ofstream(keep / "precious") << "x";
  fs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "f1") << "1";
  std::ofstream(tree / "a" / "f2") << "2";
  std::ofstream(tree / "a" / "b" / "f3") << "3";
  // Two links lead to "keep": this one is met in the middle of a tree delete, the next is deleted
  // by name. If either were followed, "precious" would be gone.
  fs::create_directory_symlink(keep, tree / "a" / "into-keep");
  fs::create_directory_symlink(keep, folder_->path("link-to-keep"));
  // Comes after everything has been made, because removing an entry takes write permission on the
  // folder that holds it. An inner folder still owned by another user would stop the delete.
  give_tree_to_test_user(folder_->path());

  // A link to a folder goes as a link.
  EXPECT_EQ(host_.ok("sftp_delete", args({{"path", folder_->path("link-to-keep")}})), core::Json(nullptr));
  // symlink_status looks at the link itself, so a link left behind is noticed even if its target
  // were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_->path("link-to-keep"))));
  EXPECT_TRUE(fs::exists(keep / "precious"));

  EXPECT_EQ(host_.ok("sftp_delete_with_progress", args({{"opId", "del-1"}, {"path", tree.string()}})), core::Json(nullptr));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(keep / "precious"));
  auto events = host_.events_named("fs-progress://del-1");
  // How many events come between the first and the last is left open, so only those two are
  // compared in full. In the first, nothing has been counted yet and the total is 0.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().payload.dump(),
            core::Json({{"completed", 0}, {"total", 0}, {"currentPath", tree.string()}, {"stage", "scanning"}}).dump());
  // tree, a, b, f1, f2, f3 and the link.
  EXPECT_EQ(events.back().payload.dump(), core::Json({{"completed", 7}, {"total", 7}, {"currentPath", tree.string()},
                                                      {"stage", "finalizing"}, {"done", true}}).dump());

  auto missing = host_.invoke("sftp_delete", args({{"path", folder_->path("missing")}}));
  EXPECT_EQ(missing.value.dump(),
            core::Json({{"code", "error.fallback"},
                        {"detail", "readdir " + folder_->path("missing") + " failed: No such file (server provided no detail)"}})
                .dump());

  // An entry the server may not remove: the first failure is told, the folders stay.
  fs::create_directories(folder_->path("guarded/locked"));
  std::ofstream(folder_->path("guarded/locked/root-file")) << "r";
  UserFolder::give_to_test_user(folder_->path("guarded"));  // "locked" and its file stay root's
  auto refused = host_.invoke("sftp_delete_with_progress", args({{"opId", "del-2"}, {"path", folder_->path("guarded")}}));
  // The failure names the file that could not be removed and not the folder asked for: removing
  // root-file needs write permission on "locked", which the server's user lacks.
  EXPECT_EQ(refused.value["detail"], "remove " + folder_->path("guarded/locked/root-file") + " failed: Permission denied (server provided no detail)")
      << refused.value;
  EXPECT_TRUE(fs::exists(folder_->path("guarded/locked/root-file")));
  auto last = host_.events_named("fs-progress://del-2").back().payload;
  // The last event joins the reply's code and detail into one string, so a listener learns of the
  // same failure as the caller.
  EXPECT_EQ(last["error"], "error.fallback: " + refused.value["detail"].get<std::string>());
  EXPECT_EQ(last["total"], 0);

  // An empty list: the first and the last event alone.
  EXPECT_EQ(host_.ok("sftp_delete_many_with_progress", args({{"opId", "del-3"}, {"paths", core::Json::array()}})),
            core::Json(nullptr));
  auto empty = host_.events_named("fs-progress://del-3");
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[1].payload.dump(), R"({"completed":0,"total":0,"currentPath":"","stage":"finalizing","done":true})");
}

// The server follows "link/" to the folder; each delete removes the link itself.
TEST_F(SftpOverSsh, ALinkNamedWithATrailingSlashOrDotIsRemovedAsALink) {
  const fs::path keep = folder_->path("keep"), link = folder_->path("link");
  fs::create_directories(keep / "sub");
  std::ofstream(keep / "precious") << "x";
  give_tree_to_test_user(folder_->path());
  const struct {
    const char* command;
    const char* suffix;
  } cases[] = {
      {"sftp_delete", "/"}, {"sftp_delete", "/."}, {"sftp_delete", "//"}, {"sftp_delete", "/./"},
      {"sftp_delete_with_progress", "/"}, {"sftp_delete_with_progress", "/./"},
      {"sftp_delete_many_with_progress", "/"}, {"sftp_delete_many_with_progress", "/."},
  };
  for (const auto& c : cases) {
    // Each case deletes the link, so each needs a new one. If a case left its link behind, this
    // call would throw on the next round.
    fs::create_directory_symlink(keep, link);
    const std::string path = link.string() + c.suffix;
    core::Json a = args({{"opId", "del-link"}});
    // The std::string on the right makes this a comparison of text; two const char* would be
    // compared as addresses.
    if (c.command == std::string("sftp_delete_many_with_progress"))
      a["paths"] = core::Json::array({path});
    else
      a["path"] = path;
    EXPECT_EQ(host_.ok(c.command, a), core::Json(nullptr)) << c.command << " " << c.suffix;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << c.command << " " << c.suffix;
    EXPECT_TRUE(fs::exists(keep / "precious")) << c.command << " " << c.suffix;
    // "sub" is empty, so a delete that went through the link could have removed it without meeting
    // an error.
    EXPECT_TRUE(fs::is_directory(keep / "sub")) << c.command << " " << c.suffix;
  }
  // A file named as a folder is still the server's to refuse.
  folder_->write("file", "f");
  auto refused = host_.invoke("sftp_delete", args({{"path", folder_->path("file") + "/"}}));
  EXPECT_EQ(refused.kind, core::Reply::Kind::Error) << refused.value;
  EXPECT_TRUE(fs::exists(folder_->path("file")));
}

TEST_F(SftpOverSsh, LargeTreeDeleteReportsAndStopsOnCancel) {
  const fs::path tree = folder_->path("big");
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(tree / std::to_string(d));
    for (int f = 0; f < 100; ++f) std::ofstream(tree / std::to_string(d) / std::to_string(f));
  }
  give_tree_to_test_user(tree);
  const std::size_t before = entries_below(tree) + 1;  // 10,100 and the folder itself

  // Cancelled once the first working event is out.
  std::atomic<bool> stop{false};
  // invoke blocks this thread, so the cancel has to come from another one. The first event belongs
  // to the scan, and two events mean that the deleting has begun. If the command returns before
  // that, stop ends the loop and join cannot hang.
  std::thread canceller([&] {
    while (!stop && host_.events_named("fs-progress://big").size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    core::cancel_fs_operation("big");
  });
  // The second path does not exist. The cancel is meant to arrive while the first is still being
  // deleted.
  auto reply = host_.invoke("sftp_delete_many_with_progress",
                            args({{"opId", "big"}, {"paths", {tree.string(), folder_->path("never")}}}), std::chrono::seconds(60));
  stop = true;
  canceller.join();
  // A cancelled delete is not an error: the reply is the same null as after a full one, and only
  // the last event tells them apart.
  EXPECT_EQ(reply.value, core::Json(nullptr));
  auto events = host_.events_named("fs-progress://big");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].payload["stage"], "working");
  const auto last = events.back().payload;
  EXPECT_EQ(last["cancelled"], true);
  EXPECT_EQ(last["total"], 0);
  // If the tree folder itself is gone there is nothing to iterate, so the count is 0 and the next
  // check fails.
  const std::size_t left = fs::exists(tree) ? entries_below(tree) + 1 : 0;
  EXPECT_GT(left, 0u);
  // What was removed and what remains must add up to 10,101. If 600 were reported as completed,
  // for example, 9,501 would have to be left. An entry removed but not counted, or counted twice,
  // breaks the sum.
  EXPECT_EQ(last["completed"].get<std::size_t>() + left, before);

  // The rest goes, counted whole.
  EXPECT_EQ(host_.ok("sftp_delete_with_progress", args({{"opId", "rest"}, {"path", tree.string()}}), std::chrono::seconds(60)),
            core::Json(nullptr));
  EXPECT_FALSE(fs::exists(tree));
  // The second run starts counting afresh and must report exactly what the first one left.
  EXPECT_EQ(host_.events_named("fs-progress://rest").back().payload["completed"].get<std::size_t>(), left);
}

TEST_F(SftpOverSsh, MakesFoldersWithTheirParents) {
  const std::string deep = folder_->path("one/two/three");
  // "one" exists beforehand, so only "two" and "three" have to be made, which gives the total of 2
  // below.
  fs::create_directory(folder_->path("one"));
  UserFolder::give_to_test_user(folder_->path("one"));
  EXPECT_EQ(host_.ok("sftp_mkdir_with_progress", args({{"opId", "mk"}, {"path", deep}})), core::Json(nullptr));
  // A parent made on the way gets the same mode as the folder that was asked for.
  EXPECT_EQ(mode_of(folder_->path("one/two")) & 07777, 0755u);
  EXPECT_EQ(mode_of(deep) & 07777, 0755u);
  auto events = host_.events_named("fs-progress://mk");
  // With two folders missing, the sequence is fixed at five events. Index 1 gives the total before
  // any folder is made, index 2 names "one/two", and index 4 ends with 2 of 2.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].payload.dump(), core::Json({{"completed", 0}, {"total", 2}, {"currentPath", deep}, {"stage", "working"}}).dump());
  EXPECT_EQ(events[2].payload["currentPath"], folder_->path("one/two"));
  EXPECT_EQ(events[4].payload.dump(), core::Json({{"completed", 2}, {"total", 2}, {"currentPath", deep},
                                                  {"stage", "finalizing"}, {"done", true}}).dump());

  // Nothing to make.
  EXPECT_EQ(host_.ok("sftp_mkdir_with_progress", args({{"opId", "mk2"}, {"path", deep}})), core::Json(nullptr));
  EXPECT_EQ(host_.events_named("fs-progress://mk2").back().payload.dump(),
            core::Json({{"completed", 0}, {"total", 0}, {"currentPath", deep}, {"stage", "finalizing"}, {"done", true}}).dump());

  // Under a file: the failure names the folder that could not be made.
  folder_->write("plain", "x");
  auto under_file = host_.invoke("sftp_mkdir_with_progress", args({{"opId", "mk3"}, {"path", folder_->path("plain/sub")}}));
  EXPECT_TRUE(under_file.value["detail"].get<std::string>().starts_with("mkdir " + folder_->path("plain/sub") + " failed: "))
      << under_file.value;
  EXPECT_TRUE(host_.events_named("fs-progress://mk3").back().payload.contains("error"));
}

TEST_F(SftpOverSsh, SearchesNamesAcrossTheTree) {
  const fs::path root = folder_->path();
  fs::create_directories(root / "docs" / "Thread");
  fs::create_directories(root / ".git" / "readme-in-git");
  fs::create_directories(root / "elsewhere" / "readme-behind-link");
  std::ofstream(root / "docs" / "readme.md");
  std::ofstream(root / "docs" / "notes.txt");
  std::ofstream(root / "docs" / "README.pallex-part");
  // Has "read" in the middle of the name and a letter outside ASCII at its start, so it serves
  // both the substring match and the case folding test below.
  std::ofstream(root / "docs" / "Äbreadx");
  fs::create_directory_symlink(root / "elsewhere", root / "docs" / "read-link");
  give_tree_to_test_user(root);
  auto search = [&](const std::string& op, const std::string& query, bool hidden, std::string from = "") {
    return host_.invoke("sftp_search", args({{"opId", op}, {"root", from.empty() ? root.string() : from},
                                             {"query", query}, {"showHidden", hidden}}));
  };
  auto names = [](const core::Json& result) {
    std::vector<std::string> out;
    for (const auto& e : result["entries"]) out.push_back(e["name"].get<std::string>() + ":" + e["kind"].get<std::string>());
    // Sorting makes the comparison independent of the order of the walk. Strings compare by bytes,
    // so "Thread" comes before "read-link", and "Ä", whose UTF-8 form starts with 0xC3, comes
    // last.
    std::sort(out.begin(), out.end());
    return out;
  };

  auto plain = search("s1", "READ", false);
  ASSERT_EQ(plain.kind, core::Reply::Kind::Ok) << plain.value;
  // The link matches as a link and is not entered; hidden folders and partial files stay out.
  EXPECT_EQ(names(plain.value), (std::vector<std::string>{"Thread:dir", "read-link:symlink", "readme-behind-link:dir",
                                                          "readme.md:file", "Äbreadx:file"}));
  EXPECT_EQ(plain.value["truncated"], false);
  EXPECT_EQ(plain.value["cancelled"], false);
  EXPECT_EQ(plain.value["errors"], core::Json::array());
  // docs, .git skipped, elsewhere; in docs 5 (the partial file skipped); in Thread none; readme-behind-link.
  EXPECT_EQ(plain.value["scanned"], 8);
  auto hidden = search("s2", "read", true);
  // Showing hidden entries adds "readme-in-git" to the five matches above. A seventh match would
  // mean that the partial file had been let in.
  EXPECT_EQ(names(hidden.value).size(), 6u);
  // Case folding beyond ASCII.
  EXPECT_EQ(names(search("s3", "äB", false).value), (std::vector<std::string>{"Äbreadx:file"}));
  // A query of nothing but spaces and tabs counts as empty.
  EXPECT_EQ(search("s4", "  \t", false).value.dump(), R"({"code":"error.fallback","detail":"search query is empty"})");

  auto missing = search("s5", "x", false, folder_->path("missing"));
  // A root that cannot be listed still gives a result of the usual shape, with the failure as an
  // entry in "errors". The extra pair of braces makes that field an array holding one object.
  EXPECT_EQ(missing.value.dump(), core::Json({{"entries", core::Json::array()},
                                              {"errors", {{{"path", folder_->path("missing")}, {"target", nullptr},
                                                           {"outcome", "failed"}, {"message", "No such file: No such file"}}}},
                                              {"scanned", 0}, {"truncated", false}, {"cancelled", false}}).dump());

  // An opId in use is refused; it is free again afterwards.
  auto taken = core::register_operation("busy");
  ASSERT_TRUE(taken);
  EXPECT_EQ(search("busy", "x", false).value["detail"], "operation already running");
  // Gives up the registration, after which the same id is accepted at once.
  taken->reset();
  EXPECT_EQ(search("busy", "x", false).kind, core::Reply::Kind::Ok);
}

TEST_F(SftpOverSsh, SearchCapAndCancel) {
  // Exactly the cap of matches is no truncation; one more is.
  const fs::path many = folder_->path("many");
  fs::create_directories(many);
  for (int i = 0; i < 10'000; ++i) std::ofstream(many / ("hit" + std::to_string(i)));
  give_tree_to_test_user(many);
  auto search = [&](const std::string& op) {
    return host_.invoke("sftp_search", args({{"opId", op}, {"root", many.string()}, {"query", "hit"}, {"showHidden", false}}),
                        std::chrono::seconds(60));
  };
  auto exact = search("cap1");
  EXPECT_EQ(exact.value["entries"].size(), 10'000u);
  EXPECT_EQ(exact.value["truncated"], false);
  // Match number 10,001. It keeps the owner it was created with, which does not matter, because
  // the search needs only its name from the folder's listing.
  std::ofstream(many / "hit-more");
  auto over = search("cap2");
  // Both searches return 10,000 entries, so the truncated flag alone tells the page that there
  // were more.
  EXPECT_EQ(over.value["entries"].size(), 10'000u);
  EXPECT_EQ(over.value["truncated"], true);

  // Cancelled through the page's command once the first progress event is out.
  const fs::path wide = folder_->path("wide");
  // 300 folders with 50 files each make 300 * 51 = 15,300 entries. The query "zzz" matches none of
  // them, so the cap on matches cannot end the walk early and only the cancel can.
  for (int d = 0; d < 300; ++d) {
    fs::create_directories(wide / std::to_string(d));
    for (int f = 0; f < 50; ++f) std::ofstream(wide / std::to_string(d) / std::to_string(f));
  }
  give_tree_to_test_user(wide);
  std::atomic<bool> stop{false};
  // Works like the canceller of the large delete, but a single event is enough here because it
  // already comes from the running walk.
  std::thread canceller([&] {
    while (!stop && host_.events_named("file-search://cx").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    core::cancel_operation("cx");
  });
  auto cancelled = host_.invoke("sftp_search", args({{"opId", "cx"}, {"root", wide.string()}, {"query", "zzz"}, {"showHidden", false}}),
                                std::chrono::seconds(60));
  stop = true;
  canceller.join();
  // With no progress event, the canceller would have acted only after the search had returned, and
  // the checks below would say nothing about cancelling.
  ASSERT_FALSE(host_.events_named("file-search://cx").empty()) << "the walk ended before its first progress event";
  EXPECT_EQ(cancelled.value["cancelled"], true);
  EXPECT_LT(cancelled.value["scanned"].get<std::uint64_t>(), 300u * 51u);
  auto event = host_.events_named("file-search://cx").front().payload;
  EXPECT_TRUE(event.contains("scanned") && event.contains("found") && event.contains("currentPath")) << event;
}

// The server's sftp subsystem is read-only.
SshdOptions read_only_server() {
  SshdOptions o;
  // ForceCommand runs in place of whatever the client asks for, the sftp subsystem included, and
  // "Match all" applies it to every connection. The -R switch makes sftp-server refuse requests
  // that would change anything.
  o.extra_config = {"Match all", "ForceCommand /usr/lib/openssh/sftp-server -R"};
  return o;
}

class ReadOnlySftp : public SftpOverSsh {
 protected:
  ReadOnlySftp() : SftpOverSsh(read_only_server()) {}
};

TEST_F(ReadOnlySftp, RefusesChangesAndStillLists) {
  // Written directly to the disk and not through the server, which would refuse it, so that the
  // listing has one entry to show.
  folder_->write("a", "1");
  EXPECT_EQ(host_.ok("sftp_list", args({{"path", folder_->path()}})).size(), 1u);
  auto mkdir = host_.invoke("sftp_mkdir", args({{"path", folder_->path("new")}}));
  EXPECT_EQ(mkdir.value.dump(), core::Json({{"code", "sftp.mkdir_failed"},
                                            {"detail", folder_->path("new") + ": Permission denied: Permission denied"}}).dump());
  EXPECT_FALSE(fs::exists(folder_->path("new")));
  EXPECT_EQ(host_.invoke("sftp_create_file", args({{"path", folder_->path("b")}})).value["code"], "sftp.create_file_failed");
  EXPECT_EQ(host_.invoke("sftp_rename", args({{"oldPath", folder_->path("a")}, {"newPath", folder_->path("c")}})).value["code"],
            "sftp.rename_failed");
  EXPECT_TRUE(fs::exists(folder_->path("a")));
}

// ---- a session whose transport has gone while it is still registered ----

// An SSH session through a relay that can cut or freeze its stream. The
// session watcher takes a frozen session away only after a minute of silence,
// so it stays registered, with no transport, for as long as a test needs.
class SftpOnADeadTransport : public ::testing::Test {
 protected:
  using Reply = core::Reply;

  void SetUp() override {
    ssh::ssh_timing() = ssh::SshTiming{};
    // Every exchange with the server is bounded; short bounds keep the test quick.
    ssh::ssh_timing().channel_open = std::chrono::milliseconds(800);
    // The waits in these tests allow 20 s, which is 25 times 800 ms, so an operation may run into
    // several of these bounds in a row without counting as hung.
    ssh::ssh_timing().channel_request = std::chrono::milliseconds(800);
    ssh::ssh_timing().disconnect = std::chrono::milliseconds(800);
    ssh::ssh_timing().close_step = std::chrono::milliseconds(800);
    relay_.emplace(sshd_.address(), sshd_.port());
    // The session connects to the relay and not to sshd itself, so cutting or freezing the relay
    // breaks its link while the server keeps running.
    session_ = ssh::testing::open_test_session(sshd_, relay_->address(), relay_->port());
  }
  void TearDown() override {
    // The shared pointer keeps the session object alive after it has been closed, so its slot
    // count can still be read on the next line.
    core::block_on(ssh::close_ssh_session(session_));
    EXPECT_EQ(session_->channel_permits().in_use(), 0u) << "a channel slot leaked";
  }

  // An SFTP session opened while the link worked, with short request limits.
  SftpSession open_before_the_end() {
    auto opened = core::block_on(open_sftp_session(session_->id(), SftpTiming{std::chrono::milliseconds(800)}));
    // Throws because a gtest ASSERT works only in functions that return void; the exception fails
    // the test all the same.
    if (!opened) throw std::runtime_error(core::fmt_app_error(opened.error()));
    return std::move(*opened);
  }

  // Runs `work` on another thread; nothing if it has not ended within 20 s (a hang).
  template <class F>
  static std::optional<std::invoke_result_t<F>> within_bound(F work) {
    // launch::async forces a separate thread. A deferred call would not start until get(), and
    // wait_for would report it as deferred and not as ready.
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The failure is recorded before the wait that follows. That wait is needed because the work
      // may refer to the caller's locals, which must not go away while it runs.
      ADD_FAILURE() << "hung";
      done.wait();  // the bounds of the session layer end it eventually
      return std::nullopt;
    }
    return done.get();
  }

  // A page command on the session: its error as "code: detail", or "ok" (no
  // reply within 20 s fails the test).
  std::string command_outcome(const std::string& name, core::Json args) {
    args["sessionId"] = session_->id();
    auto reply = host_.invoke(name, args, std::chrono::seconds(20));
    if (reply.kind == Reply::Kind::Ok) return "ok";
    // A reply that is not an object has no code or detail, and value() would throw on it, so its
    // raw text is the outcome.
    if (!reply.value.is_object()) return reply.value.dump();
    return reply.value.value("code", "") + ": " + reply.value.value("detail", "");
  }

  pallex::testing::TestHost host_;
  SshdFixture sshd_;
  // Optional because it needs the address and port of sshd_ and is built in SetUp. It is declared
  // between the two, so it is destroyed after the session handle and before sshd_.
  std::optional<pallex::testing::TcpRelay> relay_;
  std::shared_ptr<ssh::SshSession> session_;
};

TEST_F(SftpOnADeadTransport, AFrozenLinkFailsRequestsAndCommandsWithinTheirBounds) {
  auto open = open_before_the_end();
  // A frozen link reports no error and no end of stream, so from here on only time limits can end
  // a wait.
  relay_->blackhole();

  // The request in flight fails on its limit; closing the SFTP session ends too.
  auto stat = within_bound([&] { return core::block_on(open.client().stat("/")); });
  // Two layers again: a value here means that the call ended within 20 s, and the result inside it
  // must then be an error.
  ASSERT_TRUE(stat);
  EXPECT_FALSE(*stat);
  EXPECT_TRUE(within_bound([&] {
    (void)core::block_on(close_sftp_session(std::move(open)));  // may fail: it has to end
    return true;
  }));

  // Still registered, yet every command on it fails with the channel open's
  // bound, several at once as well.
  ASSERT_TRUE(ssh::lookup_ssh_session(session_->id()));
  // The SFTP layer's code comes first, and its detail is the SSH layer's error, already formatted
  // with a code of its own.
  const std::string timed_out = "sftp.open_channel_failed: error.fallback: channel open timed out";
  // Both commands fail while opening a channel, before any SFTP request is sent, so the path plays
  // no part and nothing gets made.
  for (const char* name : {"sftp_list", "sftp_mkdir"})
    EXPECT_EQ(command_outcome(name, {{"path", "/tmp/x"}}), timed_out) << name;
  std::vector<std::future<std::optional<std::string>>> stats;
  for (int i = 0; i < 3; ++i)
    stats.push_back(std::async(std::launch::async, [this] {
      return within_bound([this] {
        auto r = core::block_on(sftp_stat(session_->id(), "/"));
        return r ? std::string("ok") : core::fmt_app_error(r.error());
      });
    }));
  // A stat that hung gives an empty optional, which does not equal the expected text, so it fails
  // here as well.
  for (auto& s : stats) EXPECT_EQ(s.get(), std::optional<std::string>(timed_out));
  // A channel open that timed out must also return the slot it had taken.
  EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_));
}

TEST_F(SftpOnADeadTransport, ACutLinkFailsAtOnceAndTheSessionGoes) {
  auto open = open_before_the_end();
  const auto id = session_->id();
  relay_->cut();

  auto stat = within_bound([&] { return core::block_on(open.client().stat("/")); });
  ASSERT_TRUE(stat);
  EXPECT_FALSE(*stat);
  EXPECT_TRUE(within_bound([&] {
    (void)core::block_on(close_sftp_session(std::move(open)));  // may fail: it has to end
    return true;
  }));

  // Commands fail cleanly whether they still find the session or it has gone already.
  for (int i = 0; i < 3; ++i) {
    // These commands race with the removal of the session. One that still finds it fails on the
    // closed transport, and one that comes later gets "not found", so both texts are accepted.
    const std::string outcome = command_outcome("sftp_list", {{"path", "/"}});
    EXPECT_TRUE(outcome == "sftp.ssh_session_not_found: " + id ||
                outcome == "sftp.open_channel_failed: error.fallback: ssh transport closed")
        << outcome;
  }
  // Once the offline status is out, the race is over: from then on the session must be
  // unregistered and "not found" is the only answer accepted.
  ASSERT_TRUE(host_.wait_event(
      [&](const auto& e) { return e.name == "ssh://" + id + "/status" && e.payload == "offline"; },
      std::chrono::seconds(10)));
  EXPECT_EQ(command_outcome("sftp_list", {{"path", "/"}}), "sftp.ssh_session_not_found: " + id);
  EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_));
}

}  // namespace
}  // namespace pallex::sftp
