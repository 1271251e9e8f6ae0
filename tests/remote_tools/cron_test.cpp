/*
 * Checks how crontab text becomes job entries and how a crontab is listed and installed. The first
 * tests feed fixed text to parse_cron_line and parse_cron_listing. The later ones run the real
 * scripts through local shell runners, so list_cron_jobs and save_user_crontab are tested together
 * with the installed crontab program. The save tests share one real crontab, that of the test
 * user: each installs its own starting content, compares what a new listing returns, and removes
 * the crontab at the end.
 */
#include "remote_tools/cron.hpp"

#include "local_shell.hpp"

#include <gtest/gtest.h>

namespace pallex::remote_tools {
namespace {

// Flattens a parsed line to schedule|user|command|on-or-off, so that one string comparison covers
// all four fields. An empty user shows as two bars in a row, and a line that is no job gives
// "none".
std::string describe(const std::optional<CronLine>& line) {
  if (!line) return "none";
  return line->schedule + "|" + line->user + "|" + line->command + "|" + (line->enabled ? "on" : "off");
}

TEST(CronLine, ReadsJobsAndSkipsEverythingElse) {
  struct Case {
    const char* line;
    bool with_user;
    const char* expected;
  };
  const Case cases[] = {
      {"*/5 * * * * /bin/x  --y", false, "*/5 * * * *||/bin/x --y|on"},
      {"  #0 5 * * 1 tar czf /b.tgz /home", false, "0 5 * * 1||tar czf /b.tgz /home|off"},
      {"# plain comment", false, "none"},
      {"#", false, "none"},
      {"", false, "none"},
      {"MAILTO=root", false, "none"},
      {"PATH = /bin", false, "none"},
      {"#SHELL=/bin/sh", false, "none"},
      {"@DAILY /x", false, "@DAILY||/x|on"},
      {"@every /x", false, "none"},
      {"@daily", false, "none"},
      {"@reboot root /x", true, "@reboot|root|/x|on"},
      {"@reboot root", true, "none"},
      {"0 0 * * mon-fri u /x", true, "0 0 * * mon-fri|u|/x|on"},
      {"0 0 * * MONDAY u /x", true, "none"},
      {"61 0 * * * u /x", true, "61 0 * * *|u|/x|on"},
      {"0 0 * * * root", true, "none"},
      {"1,,2 * * * * /x", false, "none"},
      {"/5 * * * * /x", false, "none"},
      {"*/x * * * * /x", false, "none"},
      {"0-59/15,30 1-3 JAN-mar * Sun /x", false, "0-59/15,30 1-3 JAN-mar * Sun||/x|on"},
      {"0 0 * * * /usr/bin/printf \"%s\" 'a  b' 100%", false, "0 0 * * *||/usr/bin/printf \"%s\" 'a b' 100%|on"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(parse_cron_line(c.line, c.with_user)), c.expected) << c.line;
  // The user column's text is its own field; the command text keeps its words.
  const auto entry = parse_cron_line("*/5 * * * * /bin/x  --y", false);
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->command, "/bin/x --y");
}

// Follows one listing through all its sections. Text before the probe line and after the end
// marker is dropped. Assignments and comments in the user's part stay in userRawLines but give no
// entries.
TEST(CronListing, SectionsIdsAndRawLines) {
  // A section marker counts only when this token follows it directly. Without that rule, a crontab
  // line that happens to spell a marker would end the user's section early.
  const std::string t = "0123abcd";
  const std::string output =
      "motd before the probe\n"
      "__CRON_PROBE_OK__" + t + "\n"
      "  __CRON_SECTION_USER__" + t + "  \r\n"
      "MAILTO=a\r\n"
      "\n"
      "# m h dom mon dow command\n"
      "*/5 * * * * /bin/x  --y\r\r\n"
      "__CRON_SECTION_SYSTEM__\n"  // no token: a line of the user's crontab
      "__CRON_SECTION_SYSTEM__" + t + "\n"
      "# Example of job definition:\n"
      "# |  |  |  |  |\n"
      "# *  *  *  *  * user-name command to be executed\n"  // Debian's: a comment, not a job
      "17 * * * * root cd / && run-parts /etc/cron.hourly\n"
      "#30 2 * * * root /switched-off\n"
      "SHELL=/bin/sh\n"
      "25 6 * * * root /daily\n"
      "__CRON_SECTION_CROND__" + t + ":/etc/cron.d/a\n"
      "0 0 * * * u /a0\n"
      "# 0 3 * * * u /a-off\n"
      "0 1 * * * u /a1__CRON_SECTION_CROND__" + t + ":/etc/cron.d/b\n"  // a without a final line feed
      "@hourly root /b0\n"
      "__CRON_SECTION_END__" + t + "\n"
      "0 0 * * * u /after-the-end\n";
  // In /etc/cron.d/a the last job has no line feed, so the next marker is glued to its text. The
  // parser has to cut there: "/a1" stays with file a and "@hourly" goes to file b.
  const auto result = parse_cron_listing(output, t);
  // User ids use the raw line index: MAILTO, the blank line and the comment are 0 to 2, so the job
  // is user:3. The other ids count the jobs kept in their own file, starting at 0, and lineIndex
  // is null. Switched-off lines in system files are left out and use up no number, which is why
  // /daily is system:1 and /a1 is number 1 of file a.
  EXPECT_EQ(result.to_json().dump(),
            R"({"probe":{"available":true,"detail":"command -v crontab → found"},"entries":[)"
            R"({"id":"user:3","source":"user","sourceFile":null,"lineIndex":3,"user":null,"schedule":"*/5 * * * *","command":"/bin/x --y","enabled":true},)"
            R"({"id":"system:0","source":"system","sourceFile":null,"lineIndex":null,"user":"root","schedule":"17 * * * *","command":"cd / && run-parts /etc/cron.hourly","enabled":true},)"
            R"({"id":"system:1","source":"system","sourceFile":null,"lineIndex":null,"user":"root","schedule":"25 6 * * *","command":"/daily","enabled":true},)"
            R"({"id":"cronD:/etc/cron.d/a:0","source":"cronD","sourceFile":"/etc/cron.d/a","lineIndex":null,"user":"u","schedule":"0 0 * * *","command":"/a0","enabled":true},)"
            R"({"id":"cronD:/etc/cron.d/a:1","source":"cronD","sourceFile":"/etc/cron.d/a","lineIndex":null,"user":"u","schedule":"0 1 * * *","command":"/a1","enabled":true},)"
            R"({"id":"cronD:/etc/cron.d/b:0","source":"cronD","sourceFile":"/etc/cron.d/b","lineIndex":null,"user":"root","schedule":"@hourly","command":"/b0","enabled":true}],)"
            R"("userRawLines":["MAILTO=a","","# m h dom mon dow command","*/5 * * * * /bin/x  --y","__CRON_SECTION_SYSTEM__"]})");
}

TEST(CronListing, MissingCrontabIsAnAnswerNotAFailure) {
  // The probe line alone is enough: with no section or end marker after it, the result is still a
  // value with empty lists.
  const auto result = parse_cron_listing("__CRON_PROBE_MISSING__tok\n", "tok");
  EXPECT_EQ(result.to_json().dump(),
            R"({"probe":{"available":false,"detail":"command -v crontab → not found; cron unavailable"},"entries":[],"userRawLines":[]})");
}

// The listing script as this machine's shells run it, read-only: root's
// crontab, /etc/crontab and /etc/cron.d as they are.
TEST(CronListing, TheScriptRunsOnThisMachine) {
  // Both shells run the same script, so a construct that only bash understands would fail under
  // dash.
  for (const std::string shell : {"/usr/bin/dash", "/usr/bin/bash"}) {
    auto run = testing::local_shell_runner(shell);
    const auto result = core::block_on(list_cron_jobs(run));
    ASSERT_TRUE(result) << core::fmt_app_error(result.error());
    EXPECT_TRUE(result->probe.available);
    // Debian's /etc/crontab runs cron.hourly as root.
    const auto hourly = std::find_if(result->entries.begin(), result->entries.end(), [](const CronEntry& e) {
      return e.source == CronSource::System && e.command.find("cron.hourly") != std::string::npos;
    });
    // Checked by searching, because the other entries depend on the machine.
    EXPECT_NE(hourly, result->entries.end());
  }
}

TEST(CronSave, RoundTripAsTheTestUser) {
  // The runner switches user through setpriv, so the test process needs the right to do that and
  // the pallex-test account has to exist.
  auto run = testing::test_user_shell_runner();
  // Holds what quoting or marker parsing could damage: both kinds of quotes, a percent sign, a
  // backslash, and section names without a token inside a comment and a command.
  const std::string content =
      "# a comment with '\"quotes\"' and 100%\n"
      "MAILTO=\"\"\n"
      "# __CRON_SECTION_SYSTEM__\n"
      "0 1 * * * /usr/bin/printf '%s\\n' \"it's\" > /dev/null\n"
      "@daily /bin/true # __CRON_SECTION_END__";  // no final line feed: one is added
  // Saving and listing are separate runs, so the comparison below reads what crontab really
  // stored.
  const auto saved = core::block_on(save_user_crontab(run, content));
  ASSERT_TRUE(saved) << core::fmt_app_error(saved.error());
  auto listed = core::block_on(list_cron_jobs(run));
  ASSERT_TRUE(listed) << core::fmt_app_error(listed.error());
  const std::vector<std::string> expected = {"# a comment with '\"quotes\"' and 100%", "MAILTO=\"\"",
                                             "# __CRON_SECTION_SYSTEM__",
                                             "0 1 * * * /usr/bin/printf '%s\\n' \"it's\" > /dev/null",
                                             "@daily /bin/true # __CRON_SECTION_END__"};
  EXPECT_EQ(listed->user_raw_lines, expected);
  // Only the "0 1" line and the @daily line are jobs. The two comments and the MAILTO assignment
  // are not counted.
  ASSERT_EQ(std::count_if(listed->entries.begin(), listed->entries.end(),
                          [](const CronEntry& e) { return e.source == CronSource::User; }),
            2);

  // A crontab that cron refuses leaves the saved one in place.
  const auto refused = core::block_on(save_user_crontab(run, "this is not a cron line\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, core::AppErrorCode::CronSaveFailed);
  listed = core::block_on(list_cron_jobs(run));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->user_raw_lines, expected);

  // Empty content installs an empty crontab.
  ASSERT_TRUE(core::block_on(save_user_crontab(run, "")));
  listed = core::block_on(list_cron_jobs(run));
  // An empty crontab must still list successfully, with no lines, and not turn into an error.
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->user_raw_lines.empty());
  // The tests leave the user without a crontab.
  (void)core::block_on(run({"crontab -r", 10, std::nullopt}));
}

// Only bytes that all arrived are installed: a short stdin changes nothing.
// The part that arrived is a whole crontab cron would take, so only the
// byte count keeps it out.
TEST(CronSave, AShortInputInstallsNothing) {
  auto run = testing::test_user_shell_runner();
  // Installs a known crontab first, so that "left unchanged" can be told apart from "was empty
  // anyway".
  ASSERT_TRUE(core::block_on(save_user_crontab(run, "0 0 * * * /bin/kept\n")));
  // The command is told to expect 100 bytes, but the input is only 20 bytes long and then ends.
  // This calls the install command directly because save_user_crontab takes only the content and
  // leaves no way to state a wrong length.
  auto out = core::block_on(run({crontab_install_command(100), 15, std::string("0 0 * * * /bin/half\n")}));
  // The script's refusal is a non-zero exit code inside a successful result. An error here would
  // mean that the shell itself could not be run.
  ASSERT_TRUE(out);
  EXPECT_NE(out->exit_code, 0);
  EXPECT_NE(out->stderr_text.find("crontab left unchanged"), std::string::npos) << out->stderr_text;
  const auto listed = core::block_on(list_cron_jobs(run));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->user_raw_lines, std::vector<std::string>{"0 0 * * * /bin/kept"});
  (void)core::block_on(run({"crontab -r", 10, std::nullopt}));
}

}  // namespace
}  // namespace pallex::remote_tools
