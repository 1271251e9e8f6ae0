// Local terminals through the commands, with real shells in real terminals.

#include "support/test_host.hpp"
#include "terminal/limits.hpp"
#include "terminal/reader_threads.hpp"
#include "terminal/start.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pallex::terminal {
namespace {

using core::Json;
using testing::TestHost;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One host per test, with TMPDIR pointing into its private folder so that
// integration folders can be checked.
class PtyTest : public ::testing::Test {
 protected:
  PtyTest() {
    tmp_ = host_.home() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~PtyTest() override {
    // Kill what is left and let each reader announce the end before the host goes.
    for (const auto& id : created_) host_.invoke("pty_kill", {{"ptyId", id}});
    for (const auto& id : created_)
      for (int i = 0; i < 500 && host_.events_named("pty://" + id + "/exit").empty(); ++i) host_.run_main_for(10ms);
    ::unsetenv("TMPDIR");
  }

  std::string create(Json args) {
    if (!args.contains("cols")) args["cols"] = 80;
    if (!args.contains("rows")) args["rows"] = 24;
    auto reply = host_.invoke("pty_create", args, 20000ms);
    EXPECT_EQ(reply.kind, core::Reply::Kind::Ok) << reply.value.dump();
    if (reply.kind != core::Reply::Kind::Ok) return {};
    created_.push_back(reply.value.get<std::string>());
    return created_.back();
  }

  // Everything the chunk events of `id` carried so far, in order; checks the sequence numbers.
  std::string output(const std::string& id) {
    std::string out;
    std::uint64_t expected = 1;
    for (const auto& e : host_.events_named("pty://" + id + "/chunk"))
      for (const auto& chunk : e.payload) {
        EXPECT_EQ(chunk["seq"].get<std::uint64_t>(), expected++);
        out += chunk["data"].get<std::string>();
      }
    return out;
  }

  // Waits until the output holds `needle` after `from`; the position after it.
  std::optional<std::size_t> wait_output(const std::string& id, const std::string& needle, std::size_t from = 0,
                                         std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = output(id);
      if (from <= out.size())
        if (auto pos = out.find(needle, from); pos != std::string::npos) return pos + needle.size();
      host_.run_main_for(10ms);
    }
    ADD_FAILURE() << "no " << ::testing::PrintToString(needle) << " in " << ::testing::PrintToString(output(id));
    return std::nullopt;
  }

  std::optional<int> wait_exit(const std::string& id) {
    auto e = host_.wait_event_named("pty://" + id + "/exit");
    if (!e) return std::nullopt;
    return e->payload.get<int>();
  }

  void type(const std::string& id, const std::string& text) {
    auto r = host_.invoke("pty_write", {{"ptyId", id}, {"data", text}});
    EXPECT_EQ(r.kind, core::Reply::Kind::Ok) << r.value.dump();
  }

  std::vector<fs::path> integration_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().starts_with("pallex-shell")) out.push_back(e.path());
    return out;
  }

  TestHost host_;
  fs::path tmp_;
  std::vector<std::string> created_;
};

struct ShellCase {
  const char* shell;
  const char* ready;  // the first line report
};

class PtyShellTest : public PtyTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(PtyShellTest, RunsWithMarkersResizesAndEndsWithItsExitCode) {
  const std::string id = create({{"shell", GetParam().shell},
                                 {"cwd", "~"},
                                 {"env", Json::array({Json::array({"FOO", "bar baz"})})},
                                 {"environmentNames", Json::array({"FOO"})},
                                 {"loginShell", true}});
  ASSERT_FALSE(id.empty());
  auto ready = wait_output(id, "133;B\x07");
  ASSERT_TRUE(ready);
  std::string out = output(id);
  EXPECT_NE(out.find(GetParam().ready), std::string::npos) << out;
  const std::string home = host_.home().path().string();
  EXPECT_NE(out.find("\x1b]633;PallexEnv;FOO;bar%20baz\x07"), std::string::npos) << out;
  EXPECT_NE(out.find(home + "\x1b\\"), std::string::npos) << "directory marker: " << out;
  EXPECT_NE(out.find("\x1b]133;A\x07"), std::string::npos) << out;
  // The bootstrap removed itself once read; the folder goes with the session.
  for (const auto& folder : integration_folders()) EXPECT_FALSE(fs::exists(folder / "bootstrap.sh"));

  type(id, "stty size; echo \"$TERM $COLORTERM\"\r");
  ASSERT_TRUE(wait_output(id, "24 80\r\nxterm-256color truecolor\r\n", *ready));
  ASSERT_EQ(host_.invoke("pty_resize", {{"ptyId", id}, {"cols", 100}, {"rows", 30}}).kind, core::Reply::Kind::Ok);
  auto mark = output(id).size();
  type(id, "stty size\r");
  ASSERT_TRUE(wait_output(id, "30 100\r\n", mark));
  auto d = wait_output(id, "133;D;0\x07", mark);
  ASSERT_TRUE(d);

  type(id, "exit 3\r");
  ASSERT_EQ(wait_exit(id), 3);
  // Every chunk event came before the exit event.
  const auto events = host_.events();
  bool exited = false;
  for (const auto& e : events) {
    if (e.name == "pty://" + id + "/exit") exited = true;
    if (e.name == "pty://" + id + "/chunk") {
      EXPECT_FALSE(exited) << "chunk after exit";
    }
  }
  // Ended: attach still answers, resize changes nothing, kill removes it.
  Json snap = host_.ok("pty_attach", {{"ptyId", id}});
  EXPECT_EQ(snap["running"], false);
  EXPECT_EQ(snap["exitCode"], 3);
  EXPECT_EQ(host_.invoke("pty_resize", {{"ptyId", id}, {"cols", 10}, {"rows", 10}}).kind, core::Reply::Kind::Ok);
  host_.ok("pty_kill", {{"ptyId", id}});
  auto gone = host_.invoke("pty_attach", {{"ptyId", id}});
  ASSERT_EQ(gone.kind, core::Reply::Kind::Error);
  EXPECT_EQ(gone.value["detail"], "pty not found: " + id);
  for (int i = 0; i < 200 && !integration_folders().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(integration_folders().empty());
}

INSTANTIATE_TEST_SUITE_P(Shells, PtyShellTest,
                         ::testing::Values(ShellCase{"bash", ":1;bash\x07"}, ShellCase{"/bin/zsh", ":1\x07"},
                                           ShellCase{"fish", ":1\x07"}),
                         [](const auto& info) { return fs::path(info.param.shell).filename().string(); });

TEST_F(PtyTest, KillEndsARunningShellAndAttachReplaysTheOutput) {
  const std::string id = create({{"shell", "/bin/sh"}});
  type(id, "echo one$((1+1))\r");
  ASSERT_TRUE(wait_output(id, "one2"));
  // Attach replays what was said; after the last seq it has nothing new.
  Json snap = host_.ok("pty_attach", {{"ptyId", id}});
  EXPECT_EQ(snap["running"], true);
  EXPECT_FALSE(snap.contains("exitCode"));
  std::string replay;
  for (const auto& c : snap["chunks"]) replay += c["data"].get<std::string>();
  EXPECT_NE(replay.find("one2"), std::string::npos);
  const auto last = snap["chunks"].back()["seq"].get<std::uint64_t>();
  EXPECT_EQ(host_.ok("pty_attach", {{"ptyId", id}, {"afterSeq", last}})["chunks"].size(), 0u);

  host_.ok("pty_kill", {{"ptyId", id}});
  auto code = wait_exit(id);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + 9);
  auto write = host_.invoke("pty_write", {{"ptyId", id}, {"data", "x"}});
  EXPECT_EQ(write.value["detail"], "pty not found: " + id);
  // Both stay answerable for a removed id.
  host_.ok("pty_kill", {{"ptyId", id}});
  EXPECT_EQ(host_.ok("pty_foreground_cwd", {{"ptyId", id}}), Json(nullptr));
}

// pty_create and recorder_start read "env" with one reader and its messages.
TEST_F(PtyTest, BadEnvironmentListsAreRefusedAlikeByEveryCommand) {
  const struct {
    Json env;
    std::string reason;
  } cases[] = {
      {5, "invalid type: integer `5`, expected a sequence"},
      {Json::array({Json::array({"A"})}), "invalid type: sequence, expected a tuple of size 2"},
      {Json::array({Json::array({"A", 1})}), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto pty = host_.invoke("pty_create", {{"shell", "/bin/cat"}, {"cols", 80}, {"rows", 24}, {"env", c.env}});
    EXPECT_EQ(pty.kind, core::Reply::Kind::ArgError);
    EXPECT_EQ(pty.value, "invalid args `env` for command `pty_create`: " + c.reason);
    const auto rec = host_.invoke("recorder_start", {{"backendId", "x"}, {"kind", "pty"}, {"format", "plain"},
                                                     {"path", "/nonexistent/r.txt"}, {"env", c.env}});
    EXPECT_EQ(rec.kind, core::Reply::Kind::ArgError);
    EXPECT_EQ(rec.value, "invalid args `env` for command `recorder_start`: " + c.reason);
  }
}

// Program exit: every terminal ends, its reader thread is joined, and the
// recording's buffered output reaches the file.
TEST_F(PtyTest, StopAtExitEndsTerminalsJoinsReadersAndWritesRecordings) {
  const std::string id = create({{"shell", "/bin/cat"}});
  ASSERT_FALSE(id.empty());
  const auto path = host_.home() / "exit.txt";
  auto started = host_.invoke("recorder_start", {{"backendId", id}, {"kind", "pty"}, {"format", "plain"}, {"path", path.string()}});
  ASSERT_EQ(started.kind, core::Reply::Kind::Ok) << started.value.dump();
  type(id, "kept at exit\r");
  ASSERT_TRUE(wait_output(id, "kept at exit\r\n"));

  stop();
  EXPECT_EQ(reader_threads().size(), 0u);
  EXPECT_EQ(host_.invoke("pty_write", {{"ptyId", id}, {"data", "x"}}).value["detail"], "pty not found: " + id);
  std::stringstream recorded;
  recorded << std::ifstream(path).rdbuf();
  EXPECT_NE(recorded.str().find("kept at exit"), std::string::npos) << recorded.str();
  ASSERT_TRUE(wait_exit(id).has_value());
  host_.invoke("recorder_stop", {{"recorderId", started.value}});
}

TEST_F(PtyTest, EndsWhenTheProgramExitsEvenIfABackgroundProcessHoldsTheTerminal) {
  const auto started = std::chrono::steady_clock::now();
  const std::string id = create({{"shell", "/bin/sh -c \"sleep 30 & echo bye; exit 5\""}});
  ASSERT_EQ(wait_exit(id), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(output(id).find("bye"), std::string::npos);
}

TEST_F(PtyTest, ProgramsWithoutIntegrationGetTheStartupScriptTyped) {
  // sh counts as any other program: its script is typed, line breaks as CR.
  const std::string id = create({{"shell", "sh"}, {"startupScript", "echo A$((1+1))\r\nexit 7\r\n"}});
  EXPECT_EQ(wait_exit(id), 7);
  EXPECT_NE(output(id).find("A2"), std::string::npos);
}

TEST_F(PtyTest, AnIncompleteCharacterAtTheEndIsFlushedBeforeTheExit) {
  const std::string id = create({{"shell", "/bin/sh -c \"printf 'x\\342\\202'\""}});
  EXPECT_EQ(wait_exit(id), 0);
  EXPECT_EQ(output(id), "x\xEF\xBF\xBD");
}

TEST_F(PtyTest, EnvironmentSettingsReachTheProgram) {
  fs::create_directories(host_.home() / "sub");
  const std::string id = create(
      {{"shell", "/bin/sh -c 'echo \"[$TERM][$COLORTERM][$A]\"; pwd'"},
       {"cwd", "  ~/sub  "},
       {"env", Json::array({Json::array({"TERM", "dumb"}), Json::array({"A", "1"}), Json::array({"A", "2"})})}});
  ASSERT_EQ(wait_exit(id), 0);
  EXPECT_NE(output(id).find("[dumb][truecolor][2]\r\n" + (host_.home() / "sub").string()), std::string::npos)
      << output(id);
}

TEST_F(PtyTest, FailuresAreReportedAndLeaveNothingBehind) {
  fs::create_directories(host_.home() / "sub");
  struct Case {
    Json args;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{{"shell", "   "}}, "invalid shell command: invalid shell command"},
      {{{"shell", "sh 'open"}}, "invalid shell command: unterminated single quote"},
      {{{"shell", "''"}}, "shell command is empty"},
      {{{"shell", "sh"}, {"cwd", "/no/such/dir"}}, "working directory does not exist: /no/such/dir"},
      {{{"shell", "no-such-program-x"}}, "failed to spawn no-such-program-x: No such file or directory (os error 2)"},
      {{{"shell", "pwsh -NoProfile"}}, "failed to spawn pwsh -NoProfile: No such file or directory (os error 2)"},
      {{{"shell", "sh"}, {"env", Json::array({Json::array({"A=B", "x"})})}}, "invalid environment variable name: \"A=B\""},
      {{{"shell", "sh"}, {"env", Json::array({Json::array({std::string("A\0B", 3), "x"})})}},
       "invalid environment variable name: \"A\\u0000B\""},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["cols"] = 80;
    args["rows"] = 24;
    auto reply = host_.invoke("pty_create", args, 20000ms);
    ASSERT_EQ(reply.kind, core::Reply::Kind::Error) << args.dump();
    EXPECT_EQ(reply.value["code"], "error.fallback");
    EXPECT_EQ(reply.value["detail"], c.detail) << args.dump();
  }
  // The PowerShell case wrote its integration file before the spawn failed; it is gone.
  EXPECT_TRUE(integration_folders().empty());

  auto missing = host_.invoke("pty_write", {{"ptyId", "nope"}, {"data", "x"}});
  EXPECT_EQ(missing.value["detail"], "pty not found: nope");
  EXPECT_EQ(host_.invoke("pty_resize", {{"ptyId", "nope"}, {"cols", 1}, {"rows", 1}}).value["detail"], "pty not found: nope");
  host_.ok("pty_kill", {{"ptyId", "nope"}});
  host_.ok("pty_detach", {{"ptyId", "nope"}});
  EXPECT_EQ(host_.ok("pty_foreground_cwd", {{"ptyId", "nope"}}), Json(nullptr));
  auto bad_env = host_.invoke("pty_create", {{"shell", "sh"}, {"cols", 1}, {"rows", 1}, {"env", Json::array({"A"})}});
  EXPECT_EQ(bad_env.kind, core::Reply::Kind::ArgError);
}

// Input to a program that reads nothing never holds the caller: a write is
// queued and answered at once, one that does not fit in the queue fails at
// once, and a write the terminal never took is reported by the next write.
TEST_F(PtyTest, InputToATerminalThatReadsNothingNeverHoldsTheCaller) {
  // The program never reads, and in raw mode the terminal keeps what it is sent, so its input fills up.
  const std::string id = create({{"shell", "/bin/sh -c 'stty raw -echo; echo READY; exec sleep 30'"}});
  ASSERT_TRUE(wait_output(id, "READY"));
  // Each write must come back well within the write limit: nothing waited for the terminal.
  auto timed = [&](const std::string& data, std::chrono::seconds bound) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = host_.invoke("pty_write", {{"ptyId", id}, {"data", data}}, 20000ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, bound) << data.size() << " bytes";
    return reply;
  };
  auto detail = [](const core::Reply& r) { return r.value.value("detail", ""); };

  // Carrying 50 MB through the command layer alone takes seconds under a
  // sanitizer, so this one is judged against a limit far longer than that.
  pty_timing().write_limit = 60s;
  const auto huge = timed(std::string(50 << 20, 'x'), 15s);
  ASSERT_EQ(huge.kind, core::Reply::Kind::Error);
  EXPECT_TRUE(detail(huge).starts_with("pty write failed: the terminal's input queue is full")) << detail(huge);

  pty_timing().write_limit = 3s;
  EXPECT_EQ(timed(std::string(1 << 20, 'y'), 2s).kind, core::Reply::Kind::Ok);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host_.invoke("pty_attach", {{"ptyId", id}}, 5000ms).kind, core::Reply::Kind::Ok);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "another command meanwhile";

  // The writer gives up after the limit; the next write says what was lost.
  core::Reply after_failure;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    after_failure = timed("z", 2s);
    if (after_failure.kind != core::Reply::Kind::Ok) break;
    std::this_thread::sleep_for(100ms);
  }
  pty_timing().write_limit = PtyTiming{}.write_limit;
  ASSERT_EQ(after_failure.kind, core::Reply::Kind::Error);
  EXPECT_TRUE(detail(after_failure).starts_with("pty write failed: ")) << detail(after_failure);
  EXPECT_NE(detail(after_failure).find("bytes of input were not written)"), std::string::npos) << detail(after_failure);
}

}  // namespace
}  // namespace pallex::terminal
