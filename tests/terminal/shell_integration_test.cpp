// The POSIX integration run by real bash, zsh and fish in real terminals.

#include "shell_in_pty.hpp"
#include "terminal/shell_integration.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace pallex::terminal {
namespace {

using testing::ShellInPty;
namespace fs = std::filesystem;

const std::string kEsc = "\x1b";
const std::string kBel = "\x07";

struct ShellCase {
  const char* name;
  const char* path;
  const char* mark;          // prompt-mark number
  const char* ready_suffix;  // after the token of a ready report
  const char* print_foo;     // a command that prints $FOO between bars
};

const ShellCase kShells[] = {
    {"bash", "/bin/bash", "133", ";bash", "printf '|%s|\\n' \"$FOO\""},
    {"zsh", "/bin/zsh", "133", "", "printf '|%s|\\n' \"$FOO\""},
    {"fish", "/usr/bin/fish", "133", "", "printf '|%s|\\n' \"$FOO\""},
};

std::string osc(const std::string& payload) { return kEsc + "]" + payload + kBel; }

// The text of a /proc file; empty when the process ended meanwhile (reading it then fails).
std::string read_proc_file(const fs::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// The command lines of every process in the session led by `leader`.
std::vector<std::string> session_command_lines(pid_t leader) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state;
    long ppid, pgrp, sid;
    if (!(fields >> state >> ppid >> pgrp >> sid) || sid != leader) continue;
    out.push_back(read_proc_file(entry.path() / "cmdline"));
  }
  return out;
}

// The process whose command line holds `marker`, waited for up to 5 s.
std::optional<pid_t> process_with(const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_proc_file(entry.path() / "cmdline").find(marker) != std::string::npos) return std::stoi(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Whether `pid` is gone (or a zombie) within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A `sleep` whose argument no other process has.
std::string unique_sleep_argument() {
  std::random_device rd;
  return "86399." + std::to_string(rd() % 1000000000u);
}

class PosixShellTest : public ::testing::TestWithParam<ShellCase> {
 protected:
  // Writes the bootstrap into the shell's home folder and runs it with /bin/sh.
  std::unique_ptr<ShellInPty> start(PosixIntegrationRequest request,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    request.shell = GetParam().path;
    scratch_ = std::make_unique<testing::TempDir>();
    const fs::path file = scratch_->path() / "bootstrap.sh";
    std::ofstream(file) << posix_bootstrap_file(request);
    env.emplace_back("TMPDIR", (scratch_->path()).string());
    return std::make_unique<ShellInPty>("/bin/sh", std::vector<std::string>{file.string()}, std::move(env));
  }

  std::unique_ptr<testing::TempDir> scratch_;
};

TEST_P(PosixShellTest, ReportsDirectoryPromptsCommandsAndTrackedValues) {
  const auto& sh = GetParam();
  PosixIntegrationRequest request;
  request.environment.names = {"HOME", "FOO", "SSH_AUTH_SOCK"};
  // Quotes, a backslash and a line that looks like the start of a here-document delimiter.
  request.environment.restore = {{"FOO", "it's a\\b\nPALLEX_"}, {"HOME", "/nowhere"}};
  request.startup_script = "echo STARTUP_$((6*7))";
  if (std::string(sh.name) == "fish") request.startup_script = "echo STARTUP_(math 6 \\* 7)";
  auto shell = start(request);

  const std::string ready_re = "633;PallexFreeType;ready;[0-9]+:1" + std::string(sh.ready_suffix) + kBel;
  auto ready = shell->wait_for(";PallexFreeType;");
  ASSERT_TRUE(ready) << shell->output();
  ASSERT_TRUE(shell->wait_for(std::string(sh.mark) + ";B" + kBel)) << shell->output();
  std::string out = shell->output();
  EXPECT_TRUE(std::regex_search(out, std::regex(ready_re))) << out;
  // The startup script ran once the integration was in place.
  EXPECT_NE(out.find("STARTUP_42"), std::string::npos) << out;
  // Tracked FOO is reported with its restored value encoded; HOME and SSH_AUTH_SOCK are never tracked.
  EXPECT_NE(out.find(osc("633;PallexEnv;begin")), std::string::npos) << out;
  EXPECT_NE(out.find(osc("633;PallexEnv;FOO;it%27s%20a%5Cb%0APALLEX_")), std::string::npos) << out;
  EXPECT_EQ(out.find("PallexEnv;HOME"), std::string::npos) << out;
  EXPECT_NE(out.find(osc("633;PallexEnv;end")), std::string::npos) << out;
  // The directory: the home folder, path encoded, terminated by ST.
  const std::string home = shell->home().path().string();
  EXPECT_NE(out.find(home + kEsc + "\\"), std::string::npos) << out;
  EXPECT_NE(out.find(kEsc + "]7;file://"), std::string::npos) << out;
  EXPECT_NE(out.find(osc(std::string(sh.mark) + ";A")), std::string::npos) << out;

  // A failing command: start mark, then its end mark with status 1.
  std::size_t from = out.size();
  shell->write("false\r");
  auto start_mark = shell->wait_for(osc(std::string(sh.mark) + ";C"), from);
  ASSERT_TRUE(start_mark) << shell->output().substr(from);
  ASSERT_TRUE(shell->wait_for(osc(std::string(sh.mark) + ";D;1"), *start_mark)) << shell->output().substr(from);

  // The restored value arrived intact; a new directory is reported.
  from = shell->output().size();
  shell->write(std::string(sh.print_foo) + "\r");
  ASSERT_TRUE(shell->wait_for("|it's a\\b\r\nPALLEX_|", from)) << shell->output().substr(from);
  fs::create_directory(shell->home() / "a dir");
  from = shell->output().size();
  shell->write("cd 'a dir'\r");
  ASSERT_TRUE(shell->wait_for(home + "/a%20dir" + kEsc + "\\", from)) << shell->output().substr(from);
  ASSERT_TRUE(shell->wait_for(osc(std::string(sh.mark) + ";D;0"), from)) << shell->output().substr(from);
  // Neither restored values nor the startup script stand on a command line other users can read.
  const auto lines = session_command_lines(shell->pid());
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("it's a"), std::string::npos) << line;
    EXPECT_EQ(line.find("STARTUP_"), std::string::npos) << line;
  }
  // The bootstrap's private folder is gone once the shell is up.
  for (const auto& entry : fs::directory_iterator(scratch_->path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pallex-shell.")) << "left behind: " << entry.path();
}

TEST_P(PosixShellTest, LineEditingKeysMoveAndReportTheCommandLine) {
  auto shell = start({});
  auto ready = shell->wait_for(";B" + kBel);
  ASSERT_TRUE(ready) << shell->output();
  std::smatch m;
  std::string out = shell->output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("PallexFreeType;ready;([0-9]+:1)"))) << out;
  const std::string token = m[1];
  // Type "echo hi", move one back, then query: left "echo h", right "i".
  shell->write("echo hi\x1e\x1dL\x1e\x1dQ");
  auto snap = shell->wait_for(osc("633;PallexFreeType;snapshot;" + token + ";echo%20h;i"), *ready);
  ASSERT_TRUE(snap) << shell->output();
  // Delete the character under the cursor and run what is left.
  shell->write("\x1e\x1d" "D\r");
  auto ran = shell->wait_for(";C" + kBel, *snap);
  ASSERT_TRUE(ran) << shell->output();
  auto done = shell->wait_for(";D;0" + kBel, *ran);
  ASSERT_TRUE(done) << shell->output();
  const std::string printed = shell->output().substr(*ran, *done - *ran);
  EXPECT_NE(printed.find("h\r\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("hi"), std::string::npos) << printed;
}

TEST_P(PosixShellTest, BlacklistReportsEveryExportedSyncableNameButTheExcluded) {
  PosixIntegrationRequest request;
  request.environment.mode = "blacklist";
  request.environment.names = {"SKIPME"};
  auto shell = start(request, {{"API_TOKEN", "t"}, {"EDITOR", "vi"}, {"SKIPME", "s"}, {"SSH_AUTH_SOCK", "/x"}});
  ASSERT_TRUE(shell->wait_for(osc("633;PallexEnv;end"))) << shell->output();
  const std::string out = shell->output();
  EXPECT_NE(out.find(osc("633;PallexEnv;EDITOR;vi")), std::string::npos) << out;
  EXPECT_EQ(out.find("API_TOKEN"), std::string::npos) << out;
  EXPECT_EQ(out.find("PallexEnv;SKIPME"), std::string::npos) << out;
  EXPECT_EQ(out.find("PallexEnv;SSH_AUTH_SOCK"), std::string::npos) << out;
}

// The shell leads its terminal's session, as under any terminal: the hangup
// a terminal sends the leader of its session when it goes away reaches the
// shell itself, which ends its foreground job with it.
TEST_P(PosixShellTest, AHangupReachesTheShellAndEndsItsForegroundJob) {
  auto shell = start({});
  ASSERT_TRUE(shell->wait_for(";B" + kBel)) << shell->output();
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(shell->pid()) + "/exe"), fs::canonical(GetParam().path));
  const std::string marker = unique_sleep_argument();
  shell->write("sleep " + marker + "\r");
  const auto job = process_with(marker);
  ASSERT_TRUE(job) << shell->output();
  ASSERT_EQ(::kill(shell->pid(), SIGHUP), 0);
  EXPECT_TRUE(ends_within(*job, std::chrono::seconds(2))) << "the foreground job outlived the hangup";
  EXPECT_TRUE(shell->wait_exit());
}

INSTANTIATE_TEST_SUITE_P(Shells, PosixShellTest, ::testing::ValuesIn(kShells),
                         [](const auto& info) { return std::string(info.param.name); });

// The user's own login files run first; their PROMPT_COMMAND and prompt keep working.
TEST(PosixBootstrap, BashKeepsTheUsersPromptCommandAndPrompt) {
  testing::TempDir home, scratch;
  std::ofstream(home / ".bash_profile") << "PROMPT_COMMAND='echo \"pc[$?]\"'\nPS1='mine> '\nexport FROM_PROFILE=1\n";
  PosixIntegrationRequest request;
  request.shell = "/bin/bash";
  request.environment.names = {"FROM_PROFILE"};
  const auto file = scratch.path() / "bootstrap.sh";
  std::ofstream(file) << posix_bootstrap_file(request);
  ShellInPty shell("/bin/sh", {file.string()}, {{"HOME", home.path().string()}});
  auto first = shell.wait_for("mine> " + kEsc + "]133;B" + kBel);
  ASSERT_TRUE(first) << shell.output();
  EXPECT_NE(shell.output().find(osc("633;PallexEnv;FROM_PROFILE;1")), std::string::npos) << shell.output();
  shell.write("false\r");
  // The user's command sees the status of the command before it, after the end mark.
  auto end = shell.wait_for(osc("133;D;1"), *first);
  ASSERT_TRUE(end) << shell.output();
  ASSERT_TRUE(shell.wait_for("pc[1]", *end)) << shell.output();
  EXPECT_TRUE(shell.wait_for(kEsc + "]133;A" + kBel + "mine> ", *end)) << shell.output();
}

// The shell removes the bootstrap's folder itself once it runs: also when it
// ends inside the user's own startup files, and without taking an exit trap
// of the user's own.
TEST(PosixBootstrap, TheShellRemovesTheFolderEvenWhenItsStartupEndsEarly) {
  struct Case {
    const char* shell;
    const char* user_file;
    const char* list_exit_trap;
  };
  for (const Case& c : {Case{"/bin/bash", ".bash_profile", "trap -p EXIT"}, Case{"/bin/zsh", ".zshrc", "trap"}}) {
    PosixIntegrationRequest request;
    request.shell = c.shell;
    const auto run = [&](const std::string& user_file_text, const std::string& typed) {
      testing::TempDir home, scratch;
      std::ofstream(home / c.user_file) << user_file_text;
      const auto file = scratch.path() / "bootstrap.sh";
      std::ofstream(file) << posix_bootstrap_file(request);
      ShellInPty shell("/bin/sh", {file.string()}, {{"HOME", home.path().string()}, {"TMPDIR", scratch.path().string()}});
      if (!typed.empty()) {
        EXPECT_TRUE(shell.wait_for(";B" + kBel)) << c.shell << shell.output();
        shell.write(typed);
      }
      const auto code = shell.wait_exit();
      for (const auto& entry : fs::directory_iterator(scratch.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("pallex-shell.")) << c.shell << " left " << entry.path();
      return std::pair{code, shell.output()};
    };
    // The user's file ends the shell.
    EXPECT_EQ(run("exit 3\n", "").first, 3) << c.shell;
    // The shell's own trap went once the folder was gone...
    const auto [code, listed] = run("", std::string(c.list_exit_trap) + "; exit 4\r");
    EXPECT_EQ(code, 4) << c.shell;
    EXPECT_EQ(listed.find("__pallex_dir"), std::string::npos) << c.shell << listed;
    // ... and one of the user's own stays.
    const auto out = run("trap 'echo USER_TRAP_$((40+2))' EXIT\n", "exit\r").second;
    EXPECT_NE(out.find("USER_TRAP_42"), std::string::npos) << c.shell << out;
  }
}

// The one-line form (for remote shells) starts the login shell named by SHELL.
TEST(PosixBootstrap, OneLineFormStartsTheLoginShell) {
  for (const char* login_shell : {"/bin/zsh", "/usr/bin/fish"}) {
    PosixIntegrationRequest request;
    request.environment.restore = {{"FOO", "it's"}};
    request.environment.names = {"FOO"};
    ShellInPty shell("/bin/sh", {"-c", build_posix_shell_integration(request)}, {{"SHELL", login_shell}});
    ASSERT_TRUE(shell.wait_for(osc("133;B"))) << login_shell << shell.output();
    EXPECT_NE(shell.output().find(osc("633;PallexEnv;FOO;it%27s")), std::string::npos) << login_shell << shell.output();
  }
}

TEST(PosixBootstrap, OtherShellsStartAsLoginShellsWithoutIntegration) {
  testing::TempDir scratch;
  PosixIntegrationRequest request;
  request.shell = "/bin/dash";
  request.startup_script = "echo SHOULD_NOT_RUN";
  const auto file = scratch.path() / "bootstrap.sh";
  std::ofstream(file) << posix_bootstrap_file(request);
  ShellInPty shell("/bin/sh", {file.string()});
  shell.write("echo OK$((40+2)) $0\r");
  ASSERT_TRUE(shell.wait_for("OK42 /bin/dash")) << shell.output();
  EXPECT_EQ(shell.output().find("SHOULD_NOT_RUN\r\n"), std::string::npos);
  EXPECT_EQ(shell.output().find("633;"), std::string::npos);
  EXPECT_FALSE(fs::exists(file)) << "the bootstrap file removes itself";
}

TEST(PosixBootstrap, QuotingAndCommandLineForm) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"it's", "'it'\\''s'"}, {"a\\b", "'a'\\\\'b'"}, {"", "''"}})
    EXPECT_EQ(posix_single_quote(c.in), c.out) << c.in;

  PosixIntegrationRequest request;
  request.environment.names = {"HOME", "FOO", "SSH_AUTH_SOCK", "BAR"};
  request.environment.restore = {{"PATH", "/usr/bin:/bin"}};
  request.environment.names.push_back("PATH");
  const std::string profile = posix_profile_text(request);
  EXPECT_TRUE(profile.starts_with("export PATH='/usr/bin:/bin'\n")) << profile.substr(0, 80);
  EXPECT_NE(profile.find("\n__pallex_environment_names=(FOO BAR PATH)\n"), std::string::npos);
  EXPECT_NE(fish_init_text(request).find("set -gx PATH '/usr/bin' '/bin'\n"), std::string::npos);

  // The one-line form: /bin/sh runs the quoted bootstrap, which starts with its marker line.
  const std::string line = build_posix_shell_integration(request);
  EXPECT_TRUE(line.starts_with("exec /bin/sh -c '# __PALLEX_SHELL_INTEGRATION_V1\npallex_shell=${SHELL:-/bin/sh}\n"))
      << line.substr(0, 120);
  // Every here-document has its own delimiter.
  std::set<std::string> delimiters;
  std::string script = posix_bootstrap_script(request);
  std::regex re("<<'(PALLEX_[0-9a-f]{32})'");
  for (auto it = std::sregex_iterator(script.begin(), script.end(), re); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(delimiters.insert((*it)[1]).second);
  EXPECT_EQ(delimiters.size(), 7u);
}

}  // namespace
}  // namespace pallex::terminal
