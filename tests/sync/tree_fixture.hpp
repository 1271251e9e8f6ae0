#pragma once
// Two folders to compare, built entry by entry, and a real sshd on loopback
// that serves the "remote" one over SFTP to the test user (on this machine),
// with a registered SSH session to it.

#include "sftp/transfers/engines/idle_sessions.hpp"
#include "../ssh/session_fixture.hpp"

#include "core/runtime.hpp"
#include "platform/launcher.hpp"
#include "sftp/identity.hpp"
#include "sftp/session.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pallex::sftp {
// How a failed expectation shows an identity.
inline void PrintTo(const Identity& id, std::ostream* os) {
  *os << id.kind << " " << id.size << " " << (id.modified ? std::to_string(*id.modified) : "-") << " "
      << (id.modified_nanos ? std::to_string(*id.modified_nanos) : "-");
}
}  // namespace pallex::sftp

namespace pallex::sync::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t kSomeTime = 1'700'000'000;

// Makes a file holding `content` whose last write is `seconds` (+ `nanos`).
inline void write_file(const fs::path& p, const std::string& content, std::int64_t seconds = kSomeTime, long nanos = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Makes a file of `size` bytes whose last write is `seconds` (+ `nanos`).
inline void make_file(const fs::path& p, std::size_t size = 3, std::int64_t seconds = kSomeTime, long nanos = 0) {
  write_file(p, std::string(size, 'x'), seconds, nanos);
}

inline void make_dir(const fs::path& p) { fs::create_directories(p); }

// What `rsync -anci --delete` would still change from `source` to `target`
// (contents by checksum, file times and modes; owners differ by design and
// folder times are each side's own), one itemized line per path, with `extra` options.
inline std::vector<std::string> rsync_differences(const fs::path& source, const fs::path& target,
                                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-anci", "--delete", "--no-owner", "--no-group", "--omit-dir-times"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(source.string() + "/");
  args.push_back(target.string() + "/");
  auto out = platform::Launcher("rsync").args(args).stdout_mode(platform::Stdio::Pipe).output();
  EXPECT_TRUE(out && out->status == 0) << (out ? out->stderr_text : "rsync did not start");
  std::vector<std::string> lines;
  std::istringstream in(out ? out->stdout_text : "");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline void make_link(const fs::path& p, const fs::path& target) {
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
}

inline void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

// Hands `p` and everything below it to the sshd's test user (nothing when it is not there).
inline void give_to_test_user(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return;
  const passwd* pw = ::getpwnam(pallex::testing::SshdFixture::user().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
  if (fs::is_directory(fs::symlink_status(p)))
    for (const auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
}

// A local root "local" and a remote root "remote" side by side; the sshd and
// its session start on first use.
class TreePair : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)pallex::testing::SshdFixture::user();
    base_ = fs::canonical(dir_.path());
    local_ = base_ / "local";
    remote_ = base_ / "remote";
    fs::create_directory(local_);
    fs::create_directory(remote_);
  }

  void TearDown() override {
    if (session_) {
      sftp::close_idle_sftp_sessions();  // transfers that ended well left theirs for the next one
      EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_)) << "an SFTP channel was left open";
      core::block_on(ssh::close_ssh_session(session_));
    }
  }

  // The remote side as the test user may read it.
  void hand_over() {
    give_to_test_user(base_);
    give_to_test_user(remote_);
  }

  pallex::testing::SshdFixture& sshd() {
    if (!sshd_) sshd_ = std::make_unique<pallex::testing::SshdFixture>();
    return *sshd_;
  }
  const std::string& session_id() {
    if (!session_) {
      hand_over();
      session_ = ssh::testing::open_test_session(sshd());
    }
    return session_->id();
  }

  // Runs `work` on an SFTP session of the test session, closed afterwards.
  template <class T>
  T with_sftp(std::function<core::Task<T>(sftp::SftpClient&)> work) {
    const std::string id = session_id();
    auto job = [](std::string id, std::function<core::Task<T>(sftp::SftpClient&)> work) -> core::Task<T> {
      // Tasks are bound to a name before they are awaited (see sync_entry.cpp).
      auto opening = sftp::open_sftp_session(id);
      auto opened = co_await std::move(opening);
      if (!opened) throw std::runtime_error("open_sftp_session: " + core::fmt_app_error(opened.error()));
      sftp::SftpSession session = std::move(*opened);
      auto working = work(session.client());
      T out = co_await std::move(working);
      auto closing = sftp::close_sftp_session(std::move(session));
      auto closed = co_await std::move(closing);
      if (!closed) throw std::runtime_error("close_sftp_session failed");
      co_return out;
    };
    return core::block_on(job(id, std::move(work)));
  }

  pallex::testing::TempDir dir_;
  fs::path base_, local_, remote_;
  std::unique_ptr<pallex::testing::SshdFixture> sshd_;
  std::shared_ptr<ssh::SshSession> session_;
};

}  // namespace pallex::sync::testing
