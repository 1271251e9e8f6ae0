// The agent's command line under every login shell the machine has, the start
// request the driver writes, and the check of the paths the agent reports.
#include "core/base64.hpp"
#include "core/json_record.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/watch/agent_program.hpp"
#include "sync/watch/watch_helper.hpp"
#include "sync/watch/watch_limits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// Checks the text that passes between the driver and the watch agent, with no SSH connection
// involved. The command line is first taken apart and decoded back to the agent's program, then
// run by the local shells through run_shell, fed a start request and one poll. Start requests are
// compared as exact strings, and reported paths go straight to the two check functions. The
// program text depends on the shared watch_timing(), so the test that alters it also puts the
// default back.
extern char** environ;

namespace pallex::sync {
namespace {

namespace fs = std::filesystem;

// Runs `shell -c command` with `input` as its standard input; its standard output.
std::string run_shell(const std::string& shell, const std::string& command, const std::string& input,
                      const pallex::testing::TempDir& dir) {
  // Plain files on both ends mean there is no pipe to fill or drain: the parent can simply wait,
  // and the child meets end of file after the input.
  const fs::path in = dir / "in", out = dir / "out";
  std::ofstream(in, std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // The folder is reused for each shell, so without O_TRUNC a shorter output would keep the tail
  // of the previous one.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and pid is only meaningful when that is 0.
  const int spawned = posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pallex::testing::read_file(out);
}

TEST(WatchAgentCommandLine, HoldsOnlyCharactersEveryShellTakesLiterally) {
  const std::string line = watch_agent_command_line();
  const std::string prefix = "exec python3 -I -B -u -c 'import base64;exec(base64.b64decode(\"";
  const std::string suffix = "\"))'";
  ASSERT_TRUE(line.starts_with(prefix));
  ASSERT_TRUE(line.ends_with(suffix));
  const std::string encoded = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  // None of these characters can close the surrounding quotes or start an expansion. A backslash
  // would not do, as fish interprets some backslashes even inside single quotes.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(core::base64_decode(encoded), watch_agent_program());
}

TEST(WatchAgentCommandLine, StartsTheAgentUnderEveryLoginShell) {
  pallex::testing::TempDir dir;
  // A root whose name is no UTF-8 reaches the agent byte for byte.
  const fs::path root = fs::canonical(dir.path()) / "r\xff";
  // The path has to be canonical, as the agent answers unsupported_root to a root reached through
  // a link.
  fs::create_directory(root);
  // The start request brings its own newline, so the agent reads exactly two lines and owes two
  // replies.
  const std::string input = watch_start_request(root.native()) + "poll\n";
  for (const std::string shell : {"/bin/sh", "/bin/bash", "/bin/zsh", "/usr/bin/fish"}) {
    if (!fs::exists(shell)) continue;
    EXPECT_EQ(run_shell(shell, watch_agent_command_line(), input, dir),
              "{\"state\":\"ready\"}\n{\"state\":\"changes\",\"paths\":[]}\n")
        << shell;
  }
}

TEST(WatchAgentCommandLine, CarriesTheBudgetsAndTheIdleTime) {
  watch_timing().agent_idle = std::chrono::seconds(42);
  // The idle time is read while the text is built. Restoring the default before the first
  // expectation keeps the 42 seconds out of later tests.
  const std::string program = watch_agent_program();
  watch_timing() = WatchTiming{};
  // The newline ending each constant pins the whole value: "POLL_LINE_MAX = 16" alone would also
  // match 160.
  for (const std::string constant :
       {"START_LINE_MAX = 65536\n", "POLL_LINE_MAX = 16\n", "DIRECTORY_MAX = 32768\n", "CHANGED_PATH_MAX = 4096\n",
        "TOPOLOGY_MAX = 4096\n", "PATH_BYTES_MAX = 131072\n", "READS_PER_WAKEUP = 64\n", "READ_BYTES = 65536\n",
        "IDLE_SECONDS = 42\n", "PARTIAL_SUFFIX = b\".pallex-part\"\n"})
    EXPECT_NE(program.find(constant), std::string::npos) << constant;
}

TEST(WatchStartRequest, IsOneCompactJsonLine) {
  struct Case {
    std::string root;
    std::string line;
  };
  const Case cases[] = {
      {"/srv/data", R"({"root":"/srv/data"})"},
      {"/a \"q\" \\b", R"({"root":"/a \"q\" \\b"})"},
      {"/tab\there\x01", R"({"root":"/tab\u0009here\u0001"})"},
      {"/caf\xc3\xa9/\xe6\x97\xa5", "{\"root\":\"/caf\xc3\xa9/\xe6\x97\xa5\"}"},
      // Bytes that are not UTF-8: a stray continuation, a cut sequence, an overlong form.
      {"/x\xff\x80", R"({"root":"/x\udcff\udc80"})"},
      {"/cut\xe6\x97", R"({"root":"/cut\udce6\udc97"})"},
      {"/over\xc0\xaf", R"({"root":"/over\udcc0\udcaf"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_start_request(c.root), c.line + "\n") << c.root;
    // Every line is JSON, except that a lone surrogate is only for the agent to read.
    if (c.line.find("\\udc") == std::string::npos) {
      EXPECT_TRUE(core::parse_record_json(c.line)) << c.line;
    }
  }
}

TEST(ReportedPaths, EveryNameIsChecked) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(split_reported_path("a"), Names{"a"});
  EXPECT_EQ(split_reported_path("a/b c/.d"), (Names{"a", "b c", ".d"}));
  // Leading, trailing and doubled slashes all produce an empty name. One bad name refuses the
  // whole path, while a name that merely starts with a dot, like ".d" above, passes.
  for (const char* bad : {"", "/", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "../etc/passwd", "a\\b", "a/b\\"})
    EXPECT_FALSE(split_reported_path(bad)) << bad;

  std::string prefix;
  EXPECT_EQ(check_reported_path("a/b c", prefix), ReportedPath::Valid);
  // The prefix ends with the first name that holds a backslash, so the later "d\e" is not part of
  // it.
  EXPECT_EQ(check_reported_path("a/b\\c/d\\e", prefix), ReportedPath::Unsupported);
  EXPECT_EQ(prefix, "a/b\\c");
  // "a\b/.." is Refused, not Unsupported: a forbidden name outranks a backslash, even one that
  // comes earlier in the path.
  for (const char* refused : {"", "/a", "a/", "a//b", "a\\b/..", "../x", "a/./b"})
    EXPECT_EQ(check_reported_path(refused, prefix), ReportedPath::Refused) << refused;
}

}  // namespace
}  // namespace pallex::sync
