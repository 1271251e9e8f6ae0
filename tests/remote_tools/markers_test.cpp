/*
 * Pins down the small text helpers that the remote tools build on: reading an exit code from a
 * marker line, splitting output into lines and quoting a word for the shell. The first two are
 * checked on fixed strings. Quoting is judged by real shells, which print back what they received.
 * The last test fixes the contract of the local runner that other tests rely on.
 */
#include "remote_tools/runner.hpp"
#include "core/text.hpp"

#include "local_shell.hpp"

#include <gtest/gtest.h>

namespace pallex::remote_tools {
namespace {

TEST(MarkerExitCode, ReadsTheFirstMarkerLineOnly) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  // Blanks around the line are trimmed, and then the marker must stand at its start, so "x
  // __TERM_EXIT=0" doesn't count. The rest must be one whole signed 32-bit number: -2147483648
  // just fits, while 2147483648 is one too many and gives no value.
  const Case cases[] = {
      {"kill: ok\n   __TERM_EXIT=0   \n", 0},
      {"__TERM_EXIT=3\r\n", 3},
      {"__TERM_EXIT=-1\n", -1},
      {"__TERM_EXIT=+7\n", 7},
      {"__TERM_EXIT=\n__TERM_EXIT=0\n", std::nullopt},  // the first holds no number: later ones are not read
      {"__TERM_EXIT=1\n__TERM_EXIT=0\n", 1},
      {"__TERM_EXIT=2147483648\n", std::nullopt},
      {"__TERM_EXIT=-2147483648\n", INT32_MIN},
      {"__TERM_EXIT=1x\n", std::nullopt},
      {"__TERM_EXIT= 1 2\n", std::nullopt},
      {"no marker here\n", std::nullopt},
      {"x __TERM_EXIT=0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_marker_exit_code(c.text, "__TERM_EXIT="), c.expected) << c.text;
}

TEST(OutputLines, DropsOneCarriageReturnBeforeEachFeed) {
  // The empty line between two feeds is kept, so positions in the result match those in the
  // output.
  const auto lines = core::output_lines("a\r\nb\n\nc\r");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c\r");  // the last line has no feed
}

// What the shell receives from a quoted word is exactly the text, as one word.
TEST(ShellQuote, EveryTextReachesTheShellAsOneWordUnchanged) {
  // Each text would change or split if left unquoted: "*" would expand to file names, and "$(id)"
  // would run a command. The single quotes are the hard case, since they would end a single-quoted
  // word.
  const std::string texts[] = {"plain", "two words", "it's", "'", "''", "a;b|c&d", "$(id) `id` $HOME", "\\n\\", "*"};
  for (const std::string shell : {"/usr/bin/dash", "/usr/bin/bash"}) {
    for (const auto& text : texts) {
      // The runner is a lambda coroutine that reads its captured shell from the runner object, so
      // run has to outlive job.
      auto run = testing::local_shell_runner(shell);
      // "set --" turns the quoted text into positional parameters. Printing their count and the
      // first one shows both splitting and alteration: "two words" must give "1|two words".
      auto job = run({"set -- " + shell_quote(text) + "; printf '%s|%s' \"$#\" \"$1\"", 5, std::nullopt});
      auto out = core::block_on(std::move(job));
      ASSERT_TRUE(out) << core::fmt_app_error(out.error());
      EXPECT_EQ(out->stdout_text, "1|" + text) << shell;
    }
  }
}

TEST(LocalRunner, AnExitCodeIsAResultNotAFailure) {
  auto run = testing::local_shell_runner();
  // Exit code 3 must arrive as a value, with both streams kept apart. Callers that treat it as a
  // failure have to check exit_code themselves.
  auto out = core::block_on(run({"echo out; echo err >&2; exit 3", 5, std::nullopt}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "out\n");
  EXPECT_EQ(out->stderr_text, "err\n");
}

}  // namespace
}  // namespace pallex::remote_tools
