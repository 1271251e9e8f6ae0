#pragma once
// Transfers through the whole queue, as the page drives them: commands through
// the test host, an SSH session to a real sshd on loopback, a remote folder the
// server's user owns and a local folder.

#include "../../ssh/session_fixture.hpp"
#include "journal_fixture.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "ssh/session/session_registry.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace pallex::sftp::testing {

namespace fs = std::filesystem;
using core::Json;
using pallex::testing::SshdFixture;

inline void give_to_test_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(SshdFixture::user().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(rng());
  return out;
}

inline void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TransferQueueOverSsh : public HostedTransferTest {
 protected:
  void SetUp() override {
    HostedTransferTest::SetUp();
    ASSERT_TRUE(apply_transfer_limits(Limits{}).ok());
    (void)SshdFixture::user();
    give_to_test_user(remote_dir_.path());
    session_ = connect();
  }
  // The SSH session the transfers run on (the server's paths are this machine's).
  virtual std::shared_ptr<ssh::SshSession> connect() { return ssh::testing::open_test_session(sshd_); }
  void TearDown() override {
    for (const auto& [id, entry] : snapshot_transfer_registry()) {
      entry->cancel->store(true);
      ended(id);
    }
    ASSERT_TRUE(apply_transfer_limits(Limits{}).ok());
    if (ssh::lookup_ssh_session(session_->id()).ok()) core::block_on(ssh::close_ssh_session(session_));
    HostedTransferTest::TearDown();
  }

  std::string remote(const std::string& name) const { return (remote_dir_ / name).string(); }
  std::string local(const std::string& name) const { return (local_dir_ / name).string(); }
  // A remote file the server's user owns.
  void put_remote(const std::string& name, const std::string& bytes) const {
    write_file(remote(name), bytes);
    give_to_test_user(remote(name));
  }

  Json with_session(Json args) const {
    args["sessionId"] = session_->id();
    return args;
  }
  std::string start(const std::string& command, Json args) {
    return host_.ok(command, with_session(std::move(args))).get<std::string>();
  }
  std::string download(const std::string& from, const std::string& to) {
    return start("sftp_download", {{"remotePath", from}, {"localPath", to}});
  }
  std::string upload(const std::string& from, const std::string& to) {
    return start("sftp_upload", {{"localPath", from}, {"remotePath", to}});
  }

  // The failure text of a command that must fail with an AppError.
  std::string refusal(const std::string& command, Json args) {
    const auto reply = host_.invoke(command, std::move(args));
    EXPECT_EQ(reply.kind, core::Reply::Kind::Error) << command << ": " << reply.value.dump();
    return reply.value.value("detail", reply.value.dump());
  }

  // The transfer's last "transfer://" event of a stop: done, an error or a pause.
  Json ending(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto e = host_.wait_event(
        [&](const pallex::testing::RecordedEvent& ev) {
          return ev.name == transfer_event_name(id) &&
                 (ev.payload.value("done", false) || ev.payload.contains("error") || ev.payload.contains("paused"));
        },
        limit);
    EXPECT_TRUE(e) << "no end of " << id;
    return e ? e->payload : Json();
  }
  // Runs the main queue (which returns at once when it has no work) until
  // `done` holds or 30 s have passed.
  template <class Done>
  void pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      host_.run_main_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Waits until the transfer's worker has stopped.
  void ended(const std::string& id) {
    auto entry = lookup_transfer(id);
    pump_until([&] { return !entry || !entry->running.load(); });
    ASSERT_TRUE(!entry || !entry->running.load()) << id << " still runs";
  }
  // The same, and the worker has sent its last summary (the one that no longer says running).
  void stopped(const std::string& id) {
    ended(id);
    auto entry = lookup_transfer(id);
    if (!entry || !entry->spec.with([](const auto& s) { return s.has_value(); })) return;
    const auto last = host_.wait_event([&](const pallex::testing::RecordedEvent& ev) {
      return ev.name == "transfers://changed" && ev.payload.value("id", "") == id && !ev.payload.value("running", true);
    });
    ASSERT_TRUE(last) << "no last summary of " << id;
  }
  // Waits until the transfer has moved more than `bytes`.
  void moved_past(const std::string& id, std::uint64_t bytes) {
    auto entry = lookup_transfer(id);
    ASSERT_TRUE(entry);
    pump_until([&] { return entry->transferred.load() > bytes; });
    ASSERT_GT(entry->transferred.load(), bytes);
  }
  void limit_rate(std::uint64_t bytes_per_second) {
    Limits l;
    l.bytes_per_second = bytes_per_second;
    ASSERT_TRUE(apply_transfer_limits(l).ok());
  }
  // Waits until the transfer has moved more than `bytes`, then slows every
  // transfer to a crawl, so that what the test does next lands while the copy
  // still runs however loaded the machine is; limit_rate lets it go again.
  void crawl_after(const std::string& id, std::uint64_t bytes) {
    moved_past(id, bytes);
    limit_rate(kCrawl);
  }
  // Pauses a transfer once it has moved `bytes` and waits for its worker; the
  // rate limit is as it was before.
  void pause_after(const std::string& id, std::uint64_t bytes) {
    const Limits before = current_transfer_limits();
    crawl_after(id, bytes);
    host_.ok("transfer_pause", {{"transferId", id}});
    stopped(id);
    ASSERT_TRUE(apply_transfer_limits(before).ok());
  }
  static constexpr std::uint64_t kCrawl = 16 * 1024;

  SshdFixture sshd_;
  pallex::testing::TempDir remote_dir_;
  pallex::testing::TempDir local_dir_;
  std::shared_ptr<ssh::SshSession> session_;
};

}  // namespace pallex::sftp::testing
