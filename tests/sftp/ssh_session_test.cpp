// SFTP sessions on real SSH sessions to a loopback sshd, and the remote
// browser's commands invoked as the page invokes them.
#include "../ssh/session_fixture.hpp"

#include "sftp/browser.hpp"
#include "sftp/session.hpp"
#include "sftp/wire.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>

namespace pallex::sftp {
namespace {

namespace fs = std::filesystem;
using pallex::testing::SshdFixture;
using pallex::testing::SshdOptions;

// A folder the test user owns, so the server (running as that user) may write in it.
class UserFolder {
 public:
  UserFolder() { give_to_test_user(dir_.path()); }
  std::string path(const std::string& name = "") const { return name.empty() ? dir_.path().string() : (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    give_to_test_user(dir_ / name);
  }
  static void give_to_test_user(const fs::path& p) {
    const passwd* pw = ::getpwnam(SshdFixture::user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

 private:
  pallex::testing::TempDir dir_;
};

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class SftpOverSsh : public ::testing::Test {
 protected:
  explicit SftpOverSsh(SshdOptions options = {}) : sshd_(std::move(options)) {}
  void SetUp() override {
    (void)SshdFixture::user();  // the test user exists before its folder is handed over
    folder_.emplace();
    session_ = ssh::testing::open_test_session(sshd_);
  }
  void TearDown() override {
    EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_)) << "an SFTP session kept its channel";
    core::block_on(ssh::close_ssh_session(session_));
  }
  core::Json args(core::Json more = core::Json::object()) {
    more["sessionId"] = session_->id();
    return more;
  }
  std::string error_of(const core::Reply& reply) { return reply.value.dump(); }

  pallex::testing::TestHost host_;
  SshdFixture sshd_;
  std::optional<UserFolder> folder_;
  std::shared_ptr<ssh::SshSession> session_;
};

TEST_F(SftpOverSsh, OpensWorksAndClosesOnItsOwnChannel) {
  folder_->write("a.txt", "hello over ssh");
  auto run = [&]() -> core::Task<core::Result<std::string>> {
    auto opening = open_sftp_session(session_->id());
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::move(opened).error();
    auto& client = opened->client();
    auto work = [&]() -> core::Task<SftpResult<std::string>> {
      auto root = co_await client.read_dir("/");
      if (!root) co_return root.error();
      const bool has_tmp = std::any_of(root->begin(), root->end(), [](const DirEntry& e) { return e.filename == "tmp"; });
      const bool has_dots = std::any_of(root->begin(), root->end(), [](const DirEntry& e) { return e.filename == "." || e.filename == ".."; });
      if (!has_tmp || has_dots) co_return SftpError::other("unexpected listing of /");
      const std::string file = folder_->path("a.txt");
      auto attrs = co_await client.stat(file);
      if (!attrs) co_return attrs.error();
      if (attrs->size != 14u) co_return SftpError::other("wrong size");
      auto handle = co_await client.open(file, wire::kOpenRead);
      if (!handle) co_return handle.error();
      auto chunk = co_await client.read(*handle, 0, 4096);
      (void)co_await client.close(*handle);
      if (!chunk) co_return chunk.error();
      if (!*chunk) co_return SftpError::other("no data");
      auto data = (*chunk)->data();
      co_return std::string(data.begin(), data.end());
    };
    auto worked = co_await work();
    core::Result<std::string> outcome = worked ? core::Result<std::string>(*worked) : core::fail(worked.error().text());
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
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto entry = core::block_on(sftp_stat(session_->id(), folder_->path("f")));
      if (entry && *entry && (*entry)->size == 1) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
}

TEST_F(SftpOverSsh, UnknownOrClosedSshSession) {
  auto unknown = core::block_on(open_sftp_session("no-such-session"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(core::fmt_app_error(unknown.error()), "sftp.ssh_session_not_found: no-such-session");

  auto reply = host_.invoke("sftp_list", {{"sessionId", "gone"}, {"path", "/"}});
  EXPECT_EQ(error_of(reply), R"({"code":"sftp.ssh_session_not_found","detail":"gone"})");

  // A malformed argument is refused by the reader before any session is looked up.
  auto bad_mode = host_.invoke("sftp_chmod", args({{"path", "/x"}, {"mode", -1}}));
  EXPECT_EQ(bad_mode.kind, core::Reply::Kind::ArgError);
}

TEST_F(SftpOverSsh, ListAndStat) {
  folder_->write("b.txt", "12345");
  fs::create_directory(folder_->path("sub"));
  fs::create_symlink(folder_->path("sub"), folder_->path("link"));
  fs::permissions(folder_->path("b.txt"), fs::perms(0644));

  // Entry paths join without a doubled '/', with or without a trailing one.
  for (const std::string dir : {folder_->path(), folder_->path() + "/"}) {
    auto list = host_.ok("sftp_list", args({{"path", dir}}));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 3u) << list.dump();
    for (const auto& e : list) {
      EXPECT_EQ(e["path"].get<std::string>(), folder_->path(e["name"].get<std::string>()));
      if (e["name"] == "b.txt") {
        EXPECT_EQ(e["kind"], "file");
        EXPECT_EQ(e["size"], 5);
        EXPECT_EQ(e["permissions"], "rw-r--r--");
      }
      if (e["name"] == "sub") EXPECT_EQ(e["kind"], "dir");
      if (e["name"] == "link") EXPECT_EQ(e["kind"], "symlink");
    }
  }
  auto root = host_.ok("sftp_list", args({{"path", "/"}}));
  for (const auto& e : root) EXPECT_EQ(e["path"].get<std::string>(), "/" + e["name"].get<std::string>());

  auto link = host_.ok("sftp_stat", args({{"path", folder_->path("link")}}));
  EXPECT_EQ(link["kind"], "symlink");
  EXPECT_EQ(link["name"], "link");
  EXPECT_EQ(host_.ok("sftp_stat", args({{"path", "/"}}))["name"], "");
  EXPECT_EQ(host_.ok("sftp_stat", args({{"path", folder_->path("missing")}})), core::Json(nullptr));

  auto not_a_dir = host_.invoke("sftp_list", args({{"path", folder_->path("b.txt")}}));
  EXPECT_EQ(not_a_dir.value["code"], "sftp.readdir_failed");
  EXPECT_TRUE(not_a_dir.value["detail"].get<std::string>().starts_with(folder_->path("b.txt") + ": ")) << not_a_dir.value;
  auto missing = host_.invoke("sftp_list", args({{"path", folder_->path("missing")}}));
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
  EXPECT_TRUE(again.value["detail"].get<std::string>().starts_with(dir + ": Failure")) << again.value;
  auto no_parent = host_.invoke("sftp_mkdir", args({{"path", folder_->path("none/deeper")}}));
  EXPECT_EQ(no_parent.value["code"], "sftp.mkdir_failed");

  const std::string file = folder_->path("new/empty");
  EXPECT_EQ(host_.ok("sftp_create_file", args({{"path", file}})), core::Json(nullptr));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(mode_of(file) & 0777, 0644u & ~0022u);
  // An existing file is refused and keeps its content.
  folder_->write("kept", "content");
  auto exists = host_.invoke("sftp_create_file", args({{"path", folder_->path("kept")}}));
  EXPECT_EQ(exists.value.dump(), core::Json({{"code", "sftp.create_file_failed"},
                                             {"detail", folder_->path("kept") + ": file already exists"}}).dump());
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
  EXPECT_EQ(mode_of(renamed) & 07777, 0600u);
  EXPECT_EQ(host_.ok("sftp_stat", args({{"path", dir}}))["permissions"], "rwxr-xr-x");
  auto too_big = host_.invoke("sftp_chmod", args({{"path", renamed}, {"mode", 010000}}));
  EXPECT_EQ(too_big.value["code"], "sftp.chmod_failed");
  EXPECT_EQ(mode_of(renamed) & 07777, 0600u);
  auto chmod_missing = host_.invoke("sftp_chmod", args({{"path", folder_->path("missing")}, {"mode", 0644}}));
  EXPECT_EQ(chmod_missing.value.dump(), core::Json({{"code", "sftp.chmod_failed"},
                                                    {"detail", folder_->path("missing") + ": No such file: No such file"}}).dump());
}

// The server's sftp subsystem is read-only.
SshdOptions read_only_server() {
  SshdOptions o;
  o.extra_config = {"Match all", "ForceCommand /usr/lib/openssh/sftp-server -R"};
  return o;
}

class ReadOnlySftp : public SftpOverSsh {
 protected:
  ReadOnlySftp() : SftpOverSsh(read_only_server()) {}
};

TEST_F(ReadOnlySftp, RefusesChangesAndStillLists) {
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

}  // namespace
}  // namespace pallex::sftp
