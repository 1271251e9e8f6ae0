// Remote commands on a real sshd: output, exit codes, signals, limits, cancel,
// and the two page commands over them.
#include "session_fixture.hpp"

#include "ssh/limits.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/request_limits.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace pallex::ssh {
namespace {

using pallex::testing::SshdFixture;
using Clock = std::chrono::steady_clock;

class Exec : public ::testing::Test {
 protected:
  // Every test starts from the default timing. It is reset before any work
  // starts, never after: tasks of a closed session may still read it.
  void SetUp() override {
    ssh_timing() = SshTiming{};
    session_ = testing::open_test_session(sshd_);
  }
  void TearDown() override { core::block_on(close_ssh_session(session_)); }

  core::Result<ExecResult> run(const std::string& command, std::optional<std::uint64_t> timeout = 20,
                               core::CancelFlag cancel = {}) {
    return core::block_on(run_exec_channel(session_, command, timeout, std::move(cancel)));
  }
  static std::string failure(const core::Result<ExecResult>& r) {
    return r ? "exit " + std::to_string(r->exit_code) : core::failure_text(r.error());
  }

  pallex::testing::TestHost host_;
  SshdFixture sshd_;
  std::shared_ptr<SshSession> session_;
};

TEST_F(Exec, CollectsOutputErrorAndExitStatus) {
  struct Case {
    std::string command;
    std::string out, err;
    int code;
  } cases[] = {
      {"printf 'hello\\n'", "hello\n", "", 0},
      {"printf oops >&2; exit 3", "", "oops", 3},
      {"printf a; printf b >&2; printf c; exit 255", "ac", "b", 255},
      // Invalid UTF-8 comes back with replacement characters, never as an error.
      {"printf 'x\\377y'", "x\xEF\xBF\xBDy", "", 0},
      {"exit 0", "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = run(c.command);
    ASSERT_TRUE(r) << c.command << ": " << failure(r);
    EXPECT_EQ(r->stdout_text, c.out) << c.command;
    EXPECT_EQ(r->stderr_text, c.err) << c.command;
    EXPECT_EQ(r->exit_code, c.code) << c.command;
  }
  EXPECT_TRUE(testing::all_channel_slots_back(*session_));
}

TEST_F(Exec, LargeOutputArrivesWhole) {
  auto r = run("head -c 5000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->stdout_text.size(), 5000000u);
  EXPECT_EQ(r->stdout_text.find_first_not_of('x'), std::string::npos);
}

TEST_F(Exec, ASignalIsReportedAsSuchAndTheSessionStays) {
  auto r = run("kill -KILL $$");
  EXPECT_EQ(failure(r), "remote command killed by signal KILL");
  EXPECT_TRUE(is_ssh_session_alive(session_->id()));
  auto again = run("echo still");
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(again->stdout_text, "still\n");
}

TEST_F(Exec, TimeLimitAndCancel) {
  // sshd keeps a channel whose command still runs; the slot comes back once the wait for that ends.
  ssh_timing().channel_request = std::chrono::milliseconds(1500);
  // 0 counts as one second.
  auto started = Clock::now();
  EXPECT_EQ(failure(run("sleep 30", 0)), "command timed out after 1s");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));

  auto cancel = core::new_cancel_flag();
  std::thread setter([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->store(true);
  });
  started = Clock::now();
  EXPECT_EQ(failure(run("sleep 30", 60, cancel)), "cancelled");
  const auto took = Clock::now() - started;
  setter.join();
  EXPECT_LT(took, std::chrono::milliseconds(300 + 2000));  // the flag is looked at every 200 ms
  // Both channels were closed and their slots came back (at the latest when the wait for the server ran out).
  EXPECT_TRUE(testing::all_channel_slots_back(*session_));
}

TEST(ExecLimits, TheLongestCommandByServer) {
  const struct {
    const char* banner;
    std::size_t limit;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", kOpenSshMaxPacketBytes - kExecRequestOverheadBytes},
      {"SSH-2.0-dropbear_2022.83", kDropbearMaxCommandBytes},
      {"SSH-2.0-Go", kSshMinPayloadBytes - kExecRequestOverheadBytes},
      {"", kSshMinPayloadBytes - kExecRequestOverheadBytes},
      {"SSH-1.99-OpenSSH_3.9", kOpenSshMaxPacketBytes - kExecRequestOverheadBytes},
  };
  for (const auto& c : cases) EXPECT_EQ(max_exec_command_bytes(c.banner), c.limit) << c.banner;
  EXPECT_FALSE(exec_command_too_long(100, 100));
  EXPECT_EQ(exec_command_too_long(101, 100), "the command is 101 bytes, longer than the 100 bytes the server takes in one request");
}

TEST_F(Exec, ACommandLongerThanTheServerReadsIsNotSentAndTheSessionStays) {
  const std::size_t limit = session_->target()->max_exec_command_bytes();
  ASSERT_EQ(limit, kOpenSshMaxPacketBytes - kExecRequestOverheadBytes) << "sshd identifies itself as OpenSSH";
  // A long-running command on the session lives through what follows.
  auto survivor = std::async(std::launch::async, [&] { return run("sleep 2; echo survived"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto reply = host_.invoke("ssh_exec", {{"sessionId", session_->id()}, {"command", std::string(300 * 1024, ':')}});
  EXPECT_EQ(reply.value.dump(), R"({"code":"error.fallback","detail":"exec failed: the command is 307200 bytes, longer than the )" +
                                    std::to_string(limit) + R"( bytes the server takes in one request"})");
  // The longest one that fits goes out: sshd reads it (its shell cannot take an
  // argument that long, so the command itself fails) and the connection stays.
  auto fits = run(std::string(limit, ':'));
  EXPECT_TRUE(fits) << failure(fits);
  EXPECT_EQ(failure(run(std::string(limit + 1, ':'))),
            "exec failed: the command is " + std::to_string(limit + 1) + " bytes, longer than the " + std::to_string(limit) +
                " bytes the server takes in one request");

  auto r = survivor.get();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->stdout_text, "survived\n");
  EXPECT_TRUE(is_ssh_session_alive(session_->id()));
}

TEST_F(Exec, ATimeLimitBeyondTheClockIsNoLimit) {
  for (const std::uint64_t secs : {std::uint64_t(1) << 62, std::numeric_limits<std::uint64_t>::max(), std::uint64_t(10'000'000'000)}) {
    const auto reply = host_.invoke("ssh_exec", {{"sessionId", session_->id()}, {"command", "sleep 0.3; echo ok"}, {"timeoutSecs", secs}});
    EXPECT_EQ(reply.value.dump(), R"({"stdout":"ok\n","stderr":"","exitCode":0})") << secs;
  }
}

TEST_F(Exec, PageCommands) {
  auto reply = host_.ok("ssh_exec", {{"sessionId", session_->id()}, {"command", "printf hi; exit 4"}});
  EXPECT_EQ(reply.dump(), R"({"stdout":"hi","stderr":"","exitCode":4})");
  auto missing = host_.invoke("ssh_exec", {{"sessionId", "nope"}, {"command", "true"}});
  EXPECT_EQ(missing.value.dump(), R"({"code":"error.fallback","detail":"ssh session not found: nope"})");
  // A huge id is repeated only in part, cut before a character, never inside one.
  const struct {
    std::string id;
    std::string shown;
  } long_ids[] = {
      {std::string(10 << 20, 'x'), std::string(100, 'x') + "\u2026"},
      {std::string(99, 'y') + "\u00e9" + "zzz", std::string(99, 'y') + "\u2026"},
  };
  for (const auto& c : long_ids) {
    auto reply = host_.invoke("ssh_exec", {{"sessionId", c.id}, {"command", "true"}});
    EXPECT_EQ(reply.value.value("detail", ""), "ssh session not found: " + c.shown);
  }

  // With progress: a working event, then one final event with the error drawn from the output.
  EXPECT_EQ(host_.ok("ssh_exec_with_progress",
                     {{"opId", "op-1"}, {"sessionId", session_->id()}, {"command", "echo ' bad thing '>&2; exit 2"}}),
            core::Json(nullptr));
  auto events = host_.events_named("fs-progress://op-1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"completed":0,"total":0,"currentPath":"echo ' bad thing '>&2; exit 2","stage":"working"})");
  EXPECT_EQ(events[1].payload["error"], "bad thing");
  EXPECT_EQ(events[1].payload["done"], true);

  // Cancelled through the page's cancel command.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    core::cancel_fs_operation("op-2");
  });
  EXPECT_EQ(host_.ok("ssh_exec_with_progress", {{"opId", "op-2"}, {"sessionId", session_->id()}, {"command", "sleep 30"}}),
            core::Json(nullptr));
  canceller.join();
  auto last = host_.events_named("fs-progress://op-2").back().payload;
  EXPECT_EQ(last.dump(), R"({"completed":0,"total":0,"currentPath":"sleep 30","stage":"finalizing","done":true,"cancelled":true})");

  // An unknown session: the final event alone.
  host_.ok("ssh_exec_with_progress", {{"opId", "op-3"}, {"sessionId", "gone"}, {"command", "true"}});
  auto only = host_.events_named("fs-progress://op-3");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].payload["error"], "error.fallback: ssh session not found: gone");
}

}  // namespace
}  // namespace pallex::ssh
