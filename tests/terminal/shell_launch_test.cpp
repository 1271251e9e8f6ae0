// Turning a local terminal request into a program, its folder and its environment.

#include "support/temp_dir.hpp"
#include "terminal/environment_sync.hpp"
#include "terminal/shell_launch.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace pallex::terminal {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(SplitShellCommand, WordsQuotesAndFailures) {
  struct Case {
    std::string in;
    Words words;
    // Empty means the split must succeed and words is compared; otherwise only this message is
    // compared and words stays unused.
    std::string error;
  };
  // Adjacent quoted and bare pieces join into one word. Inside double quotes a backslash escapes a
  // quote but stays in front of n, so that row ends in a backslash and a letter, not a newline.
  // The NUL row passes its length, since the literal would otherwise stop after "sh". In the last
  // row the quoting is valid but the program word is empty, hence the different message.
  const std::vector<Case> cases = {
      {"bash", {"bash"}, ""},
      {"  sh -c 'echo a  b'\t", {"sh", "-c", "echo a  b"}, ""},
      {"\xC2\xA0zsh\xE3\x80\x80", {"zsh"}, ""},  // Unicode spaces are trimmed
      {"a\\ b \"x \\\"y\\\" \\n\"", {"a b", "x \"y\" \\n"}, ""},
      {"pre'fix'\"ed\"", {"prefixed"}, ""},
      {"", {}, "invalid shell command: invalid shell command"},
      {" \n ", {}, "invalid shell command: invalid shell command"},
      {std::string("sh\0x", 4), {}, "invalid shell command: invalid shell command"},
      {"sh 'open", {}, "invalid shell command: unterminated single quote"},
      {"sh \"open", {}, "invalid shell command: unterminated double quote"},
      {"'' -c x", {}, "shell command is empty"},
  };
  for (const auto& c : cases) {
    auto r = split_shell_command(c.in);
    if (c.error.empty()) {
      // ASSERT leaves the whole test here, so a failed result is never dereferenced below.
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.words) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().detail, c.error) << c.in;
    }
  }
  // An existing program whose path holds a space needs no quotes.
  testing::TempDir dir;
  const auto program = dir / "my shell";
  // The temporary stream closes at the end of this statement, so the file exists before the split
  // looks for it. Without that file the space would separate two words.
  std::ofstream(program) << "#!/bin/sh\n";
  EXPECT_EQ(*split_shell_command(" " + program.string() + " "), Words{program.string()});
}

TEST(ResolveWorkingDirectory, TildeFormsAndMissingFolders) {
  testing::TempDir home;
  fs::create_directories(home / "sub");
  const char* old = std::getenv("HOME");
  // Copied because the setenv call below may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string sub = (home / "sub").string();
  EXPECT_EQ(*resolve_working_directory(std::string("~")), home.path().string());
  EXPECT_EQ(*resolve_working_directory(std::string(" ~/sub ")), sub);
  // The extra slash must not survive as a root: in std::filesystem, home / "/sub" is just "/sub".
  EXPECT_EQ(*resolve_working_directory(std::string("~//sub")), sub);
  EXPECT_EQ(*resolve_working_directory(std::string("~\\sub")), sub);
  // The star unwraps the result, leaving an optional: a blank or absent folder is a success
  // without a value, not an error.
  EXPECT_EQ(*resolve_working_directory(std::string("  ")), std::nullopt);
  EXPECT_EQ(*resolve_working_directory(std::nullopt), std::nullopt);
  // A tilde followed directly by a name is not expanded, so the message repeats the input; the
  // next case reports the expanded path.
  EXPECT_EQ(resolve_working_directory(std::string("~sub")).error().detail, "working directory does not exist: ~sub");
  EXPECT_EQ(resolve_working_directory(std::string("~/nope")).error().detail,
            "working directory does not exist: " + (home / "nope").string());
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(StartupScript, LineEndsAndTypedForm) {
  EXPECT_EQ(normalize_startup_script("a\r\nb\rc"), "a\nb\nc");
  // Each line end is typed as a carriage return, as the Enter key sends it, and one is added after
  // "c" so the last line runs too.
  EXPECT_EQ(startup_input(*normalize_startup_script("a\r\nb\rc")), "a\rb\rc\r");
  // A script that already ends in a newline gets one carriage return, not a second that would
  // enter an empty line.
  EXPECT_EQ(startup_input("ls\n"), "ls\r");
  EXPECT_EQ(normalize_startup_script("  \r\n \n\t"), std::nullopt);
  EXPECT_EQ(normalize_startup_script(""), std::nullopt);
}

TEST(ClassifyShell, ByFileNameAndArguments) {
  struct Case {
    std::string program;
    Words args;
    ShellKind kind;
  };
  // The program is matched by file name, ignoring case and an .exe ending, but arguments are
  // case-sensitive: "-NoProfile" keeps PowerShell while "-noprofile" gives Other. A bash with "-l"
  // is already Other.
  const std::vector<Case> cases = {
      {"pwsh", {}, ShellKind::PowerShell},
      {"/opt/microsoft/powershell/7/PWSH.EXE", {}, ShellKind::PowerShell},
      {"pwsh", {"-NoProfile", "-NoLogo"}, ShellKind::PowerShell},
      {"pwsh", {"-NoExit"}, ShellKind::Other},
      {"pwsh", {"-noprofile"}, ShellKind::Other},
      {"/usr/bin/bash", {}, ShellKind::Posix},
      {"Zsh", {}, ShellKind::Posix},
      {"fish", {}, ShellKind::Posix},
      {"bash", {"-l"}, ShellKind::Other},
      {"dash", {}, ShellKind::Other},
      {"cmd.exe", {}, ShellKind::Other},
      {"wsl", {}, ShellKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_shell(c.program, c.args), c.kind) << c.program;
}

TEST(ChildEnvironment, RequestedPairsTermAndRefusedNames) {
  // Requested pairs override the base and the last duplicate wins, so A goes from 0 to 2. The TERM
  // inherited from the base is replaced, unlike a requested one.
  auto env = build_child_environment({{"TERM", "linux"}, {"A", "0"}}, {{"A", "1"}, {"B", "x"}, {"A", "2"}});
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, (EnvPairs{{"TERM", "xterm-256color"}, {"A", "2"}, {"B", "x"}, {"COLORTERM", "truecolor"}}));
  // A requested TERM stays; COLORTERM is still added.
  env = build_child_environment({}, {{"TERM", "dumb"}});
  EXPECT_EQ(*env, (EnvPairs{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}));
  // An equals sign would move the boundary between name and value, and a NUL would cut the entry
  // short; the length 3 keeps that NUL in the string.
  for (const std::string& bad : Words{"", "A=B", std::string("A\0B", 3)})
    EXPECT_FALSE(build_child_environment({}, {{bad, "x"}}).ok()) << bad;
  EXPECT_FALSE(build_child_environment({}, {{"A", std::string("x\0y", 3)}}).ok());
}

TEST(EnvironmentSync, SyncableNames) {
  for (const char* name : {"EDITOR", "LC_ALL", "_x1", "GOPATH", "a"})
    EXPECT_TRUE(is_syncable_env_name(name)) << name;
  // Lower-case "term" and "bashopts" show that refusal ignores case. A lone underscore is refused
  // although "_x1" passes.
  for (const char* name : {"", "1A", "A-B", "API_TOKEN", "my_secret", "SshKeyPath", "SSH_AUTH_SOCK", "PALLEX_X",
                           "LD_PRELOAD", "bashopts", "PS1", "PROMPT_COMMAND", "HOME", "term", "_", "DBUS_SESSION_BUS_ADDRESS"})
    EXPECT_FALSE(is_syncable_env_name(name)) << name;
  // 64 characters is the longest name accepted.
  EXPECT_TRUE(is_syncable_env_name(std::string(64, 'A')));
  EXPECT_FALSE(is_syncable_env_name(std::string(65, 'A')));
  // The kept names stay in input order.
  EXPECT_EQ(tracked_env_names({"HOME", "FOO", "SSH_AUTH_SOCK", "BAR"}), (Words{"FOO", "BAR"}));
}

TEST(EnvironmentSync, RestoreLimits) {
  EnvironmentSettings blacklist{"blacklist", {"IGNORED"}, {}};
  // Starting at 1000 gives every name four digits, so text order equals number order and the last
  // expected name can be computed.
  for (int i = 0; i < 200; ++i) blacklist.restore["V" + std::to_string(1000 + i)] = "x";
  blacklist.restore["V0000"] = std::string(9000, 'y');  // too long alone: skipped, the walk goes on
  blacklist.restore["bad-name"] = "z";
  auto pairs = select_restore_environment(blacklist);
  // At most 128 pairs come back. V0000 sorts first but uses up no place, so the result runs from
  // V1000 to V1127 (1000 + 127).
  ASSERT_EQ(pairs.size(), 128u);
  EXPECT_EQ(pairs.front().first, "V1000");
  EXPECT_EQ(pairs.back().first, "V1127");

  // The total stays within 32 KiB: the fifth 8000-byte value does not fit, a short later one does.
  EnvironmentSettings names{"", {}, {}};
  // Four values take 32000 of the 32768 bytes; a fifth would pass the limit, while SHORT still
  // fits in the remainder. That leaves N0 to N3 plus SHORT, five pairs.
  for (int i = 0; i < 5; ++i) {
    names.names.push_back("N" + std::to_string(i));
    names.restore["N" + std::to_string(i)] = std::string(8000, 'v');
  }
  names.names.push_back("SHORT");
  names.restore["SHORT"] = "s";
  pairs = select_restore_environment(names);
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"SHORT", "s"}));

  // Only the first 32 syncable names are tracked; unsyncable ones in between do not count.
  EnvironmentSettings many{"", {}, {}};
  // The names alternate, so if the SSH_ ones counted, the first 32 would end at M115 with 16
  // pairs. Skipping them gives M100 to M131.
  for (int i = 0; i < 40; ++i) {
    many.names.push_back("M" + std::to_string(100 + i));
    many.names.push_back("SSH_" + std::to_string(i));
    many.restore["M" + std::to_string(100 + i)] = "m";
  }
  pairs = select_restore_environment(many);
  ASSERT_EQ(pairs.size(), 32u);
  EXPECT_EQ(pairs.back().first, "M131");
}

}  // namespace
}  // namespace pallex::terminal
