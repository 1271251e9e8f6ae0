// The remote watch agent on a real sshd on loopback, run by the machine's own
// python3 as the test user: what it reports, and how it ends on a hostile or
// odd remote side. Replies are read as plain JSON here.
#include "../ssh/session_fixture.hpp"

#include "core/async/timeout.hpp"
#include "core/json_record.hpp"
#include "ssh/limits.hpp"
#include "support/temp_dir.hpp"
#include "sync/watch/watch_helper.hpp"
#include "sync/watch/watch_limits.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace pallex::sync {
namespace {

namespace fs = std::filesystem;
using pallex::testing::SshdFixture;
using pallex::testing::SshdOptions;

using LineResult = core::Result<std::string, WatchExchangeFailure>;

void give_to_test_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(SshdFixture::user().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
}

void write_file(const fs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

std::string failure_of(const LineResult& result) {
  return result ? "a line: " + *result : std::string(watch_exchange_failure_text(result.error()));
}

class WatchAgent : public ::testing::Test {
 protected:
  explicit WatchAgent(SshdOptions options = {}) : sshd_(std::move(options)) {}

  void SetUp() override {
    ssh::ssh_timing() = ssh::SshTiming{};
    watch_timing() = WatchTiming{};
    (void)SshdFixture::user();  // the test user exists before its folder is handed over
    give_to_test_user(dir_.path());
    root_ = fs::canonical(dir_.path()) / "root";
    fs::create_directory(root_);
    give_to_test_user(root_);
    session_ = ssh::testing::open_test_session(sshd_);
  }

  void TearDown() override {
    helper_.reset();
    EXPECT_TRUE(ssh::testing::all_channel_slots_back(*session_)) << "the agent kept its channel";
    core::block_on(ssh::close_ssh_session(session_));
  }

  // Starts the agent; a failed start fails the test.
  WatchHelperSession& start() {
    auto started = core::block_on(start_watch_helper(session_->id()));
    if (!started) throw std::runtime_error(std::string(watch_start_failure_text(started.error())));
    helper_.emplace(std::move(*started));
    return *helper_;
  }

  // One exchange, given up after a few seconds.
  LineResult exchange(std::optional<std::string> line) {
    auto job = [](WatchHelperSession& helper, std::optional<std::string> line) -> core::Task<LineResult> {
      auto read = read_watch_helper_line(helper, std::move(line));
      auto got = co_await core::async::with_timeout(std::move(read), std::chrono::seconds(20));
      if (!got) throw std::runtime_error("no reply in time");
      co_return std::move(*got);
    };
    return core::block_on(job(*helper_, std::move(line)));
  }

  // The reply to `line` as JSON; anything else fails the test.
  core::RecordJson reply(std::optional<std::string> line) {
    auto got = exchange(std::move(line));
    if (!got) throw std::runtime_error("no line: " + failure_of(got));
    auto parsed = core::parse_record_json(*got);
    if (!parsed) throw std::runtime_error("not JSON: " + *got);
    return *parsed;
  }

  core::RecordJson started(const std::string& root) {
    start();
    return reply(watch_start_request(root));
  }
  core::RecordJson poll() { return reply(std::string(kWatchPollLine)); }

  static core::RecordJson changes(std::vector<std::string> paths) {
    return core::RecordJson{{"state", "changes"}, {"paths", paths}};
  }
  static core::RecordJson stopped(const char* state, const char* reason) {
    return core::RecordJson{{"state", state}, {"reason", reason}};
  }
  static inline const core::RecordJson kReady = core::RecordJson{{"state", "ready"}};

  pallex::testing::TempDir dir_;
  fs::path root_;
  SshdFixture sshd_;
  std::shared_ptr<ssh::SshSession> session_;
  std::optional<WatchHelperSession> helper_;
};

TEST_F(WatchAgent, ReportsWhatChangedSinceThePreviousPoll) {
  ASSERT_EQ(started(root_.string()), kReady);
  EXPECT_EQ(poll(), changes({}));
  EXPECT_EQ(poll(), changes({}));

  // A new folder is reported alone; it is watched from this poll on.
  write_file(root_ / "a");
  fs::create_directory(root_ / "d");
  write_file(root_ / "d" / "f");
  EXPECT_EQ(poll(), changes({"a", "d"}));

  write_file(root_ / "d" / "g");
  // A partial file is never reported, only the name it is moved to.
  write_file(root_ / "x.pallex-part");
  fs::rename(root_ / "x.pallex-part", root_ / "x");
  EXPECT_EQ(poll(), changes({"d/g", "x"}));

  // A folder moved inside the tree is watched under its new name.
  fs::create_directories(root_ / "e" / "deep");
  EXPECT_EQ(poll(), changes({"e"}));
  fs::rename(root_ / "e", root_ / "moved");
  EXPECT_EQ(poll(), changes({"e", "moved"}));
  write_file(root_ / "moved" / "deep" / "h");
  fs::remove(root_ / "a");
  EXPECT_EQ(poll(), changes({"a", "moved/deep/h"}));
}

TEST_F(WatchAgent, NamesOfAHostileTreeReachTheReaderAsTheyAreAndFailItsChecks) {
  ASSERT_EQ(started(root_.string()), kReady);
  // A backslash is a plain byte of a name on the host: reported, then refused
  // by the check every reported path goes through.
  write_file(root_ / "a\\b");
  EXPECT_EQ(poll(), changes({"a\\b"}));
  EXPECT_FALSE(split_reported_path("a\\b"));

  // A name that is not UTF-8 goes as a lone surrogate escape, which no strict
  // JSON reader takes: the reply reader calls the line invalid_reply.
  write_file(root_ / "bad\xff");
  auto line = exchange(std::string(kWatchPollLine));
  ASSERT_TRUE(line) << failure_of(line);
  EXPECT_EQ(*line, R"({"state":"changes","paths":["bad\udcff"]})");
  EXPECT_FALSE(core::parse_record_json(*line));
}

TEST_F(WatchAgent, ARootReplacedByALinkEndsTheAgentWithRootChanged) {
  ASSERT_EQ(started(root_.string()), kReady);
  const fs::path away = root_.string() + ".old";
  fs::rename(root_, away);
  fs::create_directory_symlink(away, root_);
  EXPECT_EQ(poll(), stopped("reset", "root_changed"));
  // The agent has ended: its channel reports the exit, not another line.
  auto after = exchange(std::string(kWatchPollLine));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), WatchExchangeFailure::HelperExited);

  // A start on the link, or on any path that is not its own canonical form.
  for (const std::string& root : {root_.string(), away.string() + "/", away.string() + "/.", std::string("tmp")}) {
    EXPECT_EQ(started(root), stopped("unavailable", "unsupported_root")) << root;
  }
}

TEST_F(WatchAgent, ARootSwappedForAnotherFolderIsNoticedAtTheNextPoll) {
  ASSERT_EQ(started(root_.string()), kReady);
  fs::rename(root_, root_.string() + ".old");
  fs::create_directory(root_);
  EXPECT_EQ(poll(), stopped("reset", "root_changed"));
}

TEST_F(WatchAgent, BadLinesEndItWithInvalidInputOrWithoutAWord) {
  start();
  EXPECT_EQ(reply(std::string("{\"path\":\"/\"}\n")), stopped("unavailable", "invalid_input"));
  start();
  EXPECT_EQ(reply(std::string("not json\n")), stopped("unavailable", "invalid_input"));

  // Anything but a poll after ready ends the agent silently.
  ASSERT_EQ(started(root_.string()), kReady);
  auto after = exchange(std::string("status\n"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), WatchExchangeFailure::HelperExited);
}

TEST_F(WatchAgent, TooManyChangesBetweenPollsResetWithEventBudget) {
  ASSERT_EQ(started(root_.string()), kReady);
  for (std::size_t i = 0; i < kAgentMaxChangedPaths; ++i) write_file(root_ / std::to_string(i));
  EXPECT_EQ(poll()["paths"].size(), kAgentMaxChangedPaths);
  // One distinct path more than it collects.
  for (std::size_t i = 0; i <= kAgentMaxChangedPaths; ++i) write_file(root_ / ("n" + std::to_string(i)));
  EXPECT_EQ(poll(), stopped("reset", "event_budget"));
}

TEST_F(WatchAgent, ATreeOfTooManyFoldersIsUnavailableWithDirectoryBudget) {
  // The tree lives in memory where the machine has such a folder: on a disk
  // that discards freed blocks, removing 32,768 folders takes half a minute.
  struct MemoryFolder {
    fs::path path;
    MemoryFolder() {
      std::string pattern = "/dev/shm/pallex-test-XXXXXX";
      if (::mkdtemp(pattern.data())) path = fs::canonical(pattern);
    }
    ~MemoryFolder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } memory;
  const fs::path root = memory.path.empty() ? root_ : memory.path / "root";
  fs::create_directories(root);
  give_to_test_user(root.parent_path());
  give_to_test_user(root);
  // The root and 32,768 folders below it: one more than it watches.
  for (std::size_t i = 0; i < kAgentMaxDirectories; ++i) fs::create_directory(root / std::to_string(i));
  EXPECT_EQ(started(root.string()), stopped("unavailable", "directory_budget"));
}

TEST_F(WatchAgent, EndsItselfWhenNoPollComes) {
  watch_timing().agent_idle = std::chrono::seconds(1);
  ASSERT_EQ(started(root_.string()), kReady);
  auto after = exchange(std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), WatchExchangeFailure::HelperExited);
}

TEST_F(WatchAgent, TheReadBufferKeepsWhatFollowsALineAndIsBounded) {
  auto run = [&](std::string command) -> WatchHelperSession& {
    auto started = core::block_on(start_watch_helper_command(session_->id(), std::move(command)));
    if (!started) throw std::runtime_error(std::string(watch_start_failure_text(started.error())));
    helper_.emplace(std::move(*started));
    return *helper_;
  };
  run("printf 'one\\ntwo\\n'");
  EXPECT_EQ(failure_of(exchange(std::nullopt)), "a line: one");
  EXPECT_EQ(failure_of(exchange(std::nullopt)), "a line: two");

  run("head -c " + std::to_string(kWatchReplyBufferMaxBytes) + " /dev/zero; printf '\\n'");
  EXPECT_EQ(failure_of(exchange(std::nullopt)), "reply_too_large");
  // The server sends the exit status before output that waits for window:
  // the line that came last is still read.
  run("head -c " + std::to_string(kWatchReplyBufferMaxBytes - 1) + " /dev/zero; printf '\\n'");
  auto full = exchange(std::nullopt);
  ASSERT_TRUE(full) << failure_of(full);
  EXPECT_EQ(full->size(), kWatchReplyBufferMaxBytes - 1);

  run("exit 3");
  EXPECT_EQ(failure_of(exchange(std::nullopt)), "helper_exited");
  run("kill -KILL $$");
  EXPECT_EQ(failure_of(exchange(std::nullopt)), "helper_exited");
}

TEST_F(WatchAgent, AStartNeedsThreeFreeChannelSlotsAndKeepsOne) {
  session_->set_channel_capacity(2);
  auto refused = core::block_on(start_watch_helper(session_->id()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WatchStartFailure::NoChannelCapacity);
  EXPECT_EQ(session_->channel_permits().in_use(), 0u);

  session_->set_channel_capacity(3);
  ASSERT_EQ(started(root_.string()), kReady);
  EXPECT_EQ(session_->channel_permits().in_use(), 1u);

  auto missing = core::block_on(start_watch_helper("no-such-session"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), WatchStartFailure::SessionMissing);
}

// A host whose search path holds no python3.
class WatchAgentWithoutPython : public WatchAgent {
 protected:
  WatchAgentWithoutPython() : WatchAgent(without_python()) {}
  static SshdOptions without_python() {
    SshdOptions options;
    options.extra_config = {"SetEnv PATH=/nonexistent"};
    return options;
  }
};

TEST_F(WatchAgentWithoutPython, TheStartFailsWithHelperCommandMissing) {
  start();
  auto reply = exchange(watch_start_request(root_.string()));
  ASSERT_FALSE(reply) << failure_of(reply);
  EXPECT_EQ(reply.error(), WatchExchangeFailure::HelperCommandMissing);
}

}  // namespace
}  // namespace pallex::sync
