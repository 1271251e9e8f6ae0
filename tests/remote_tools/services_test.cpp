/*
 * Checks the service tools from plain text up to a live machine. The probe reading, both listing
 * parsers and the name check get literal input, and whole listings are flattened to one string so
 * that row order is compared too. The later tests send real commands through a local shell runner:
 * first one built action, then the probe, the listing and a failing action end to end. Those need
 * a host without a running systemd that has the service program and an init script for ssh.
 */
#include "remote_tools/services.hpp"

#include "local_shell.hpp"

#include <gtest/gtest.h>

namespace pallex::remote_tools {
namespace {

// One line per row, as name|description|state|kind|enabled. An empty field shows as two adjacent
// bars, as in "ssh||running|sysv|unknown".
std::string rows_text(const std::vector<ServiceEntry>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.name + "|" + r.description + "|" + r.state + "|" + r.kind + "|" + r.enabled + "\n";
  return out;
}

TEST(InitProbe, SystemdOnlyWhenRunningOrDegraded) {
  EXPECT_EQ(probe_info_from_answer("running\n").to_json().dump(),
            R"({"backend":"systemd","probe":"systemctl is-system-running → running"})");
  // Blanks around the answer are ignored. A degraded system counts as systemd and gives the same
  // text as a running one, so the probe text does not tell the two apart.
  EXPECT_EQ(probe_info_from_answer(" degraded ").probe, "systemctl is-system-running → running");
  // An empty answer still selects sysv and leaves the parentheses empty.
  EXPECT_EQ(probe_info_from_answer("").to_json().dump(),
            R"({"backend":"sysv","probe":"systemctl absent or not running (); using service / /etc/init.d"})");
  EXPECT_EQ(probe_info_from_answer("offline\n").probe,
            "systemctl absent or not running (offline); using service / /etc/init.d");
}

// The optional job column is the hard part, as nothing marks whether it is there. "start Daily apt
// ..." loses its first word and "Regular background ..." keeps it. A dash followed by text is an
// empty job column, but a dash alone, as for five.service, is the description.
TEST(SystemdListing, ReadsUnitsWithGlyphsJobsAndEnablement) {
  // Captured from systemctl list-units --no-legend, with the edge cases added.
  const char* units =
      "  cron.service            loaded active   running Regular background program processing daemon\n"
      "\u25CF nginx.service          loaded failed   failed  A high performance web server\n"
      "  apt-daily.service       loaded inactive dead    start Daily apt download activities\n"
      "  five.service            loaded active   exited  -\n"
      "  six.service             loaded active   exited  - Described after the job column\n"
      "  bare.service            loaded active   running\n"
      "  reload.service          loaded reloading reload\n"
      "  dbus.service            loaded activating start start D-Bus System Message Bus\n"
      "UNIT LOAD ACTIVE SUB DESCRIPTION\n"
      "\u25CF short.service loaded\n"
      "too few\n";
  // This table only adds enablement to units found above, so a name listed here alone makes no
  // row. When a unit appears twice the later line wins: five.service ends as enabled, not masked.
  const char* unit_files =
      "UNIT FILE                 STATE           VENDOR PRESET\n"
      "cron.service              enabled         enabled\n"
      "nginx.service             disabled        enabled\n"
      "apt-daily.service         static          -\n"
      "dbus.service              indirect        enabled\n"
      "five.service              masked          enabled\n"
      "five.service              enabled         enabled\n"
      "lonely.service\n";
  // The state comes from the ACTIVE column, not SUB: five.service is active but exited and counts
  // as running. Inactive becomes stopped, failed stays failed, and the passing states reloading
  // and activating become unknown. The header and the lines with too few columns give no row.
  EXPECT_EQ(rows_text(parse_systemd_services(units, unit_files)),
            "cron.service|Regular background program processing daemon|running|systemd|enabled\n"
            "nginx.service|A high performance web server|failed|systemd|disabled\n"
            "apt-daily.service|Daily apt download activities|stopped|systemd|static\n"
            "five.service|-|running|systemd|enabled\n"
            "six.service|Described after the job column|running|systemd|unknown\n"
            "bare.service||running|systemd|unknown\n"
            "reload.service||unknown|systemd|unknown\n"
            "dbus.service|D-Bus System Message Bus|unknown|systemd|unknown\n");
  // Without the unit files every enablement is unknown.
  EXPECT_EQ(parse_systemd_services(units, "")[0].enabled, "unknown");
}

TEST(SysvListing, StatusLinesFirstThenScriptsNotListed) {
  // Two line forms are mixed: bracketed status lines, where + is running, - stopped and ? unknown,
  // and script lines of state, name and description split by tabs. Lines of either form without a
  // name are dropped.
  const char* output =
      " [ + ]  ssh\n"
      " [ - ]  dbus\n"
      " [ ? ]  hwclock.sh\n"
      " [ + ]  \n"
      "[bad\n"
      "unknown\tssh\t\n"
      "unknown\tcron\t\n"
      "stopped\tlegacy\tOld\tstyle\tdaemon\n"
      "unknown\t\t\n"
      "\n";
  // ssh appears in both forms and keeps the state from its status line; cron, known only as a
  // script, is added after. Only the first two tabs separate fields, so the later ones stay in
  // legacy's description.
  EXPECT_EQ(rows_text(parse_sysv_services(output)),
            "ssh||running|sysv|unknown\n"
            "dbus||stopped|sysv|unknown\n"
            "hwclock.sh||unknown|sysv|unknown\n"
            "cron||unknown|sysv|unknown\n"
            "legacy|Old\tstyle\tdaemon|stopped|sysv|unknown\n");
}

TEST(ServiceNames, NamesThatCouldChangeTheCommandAreRefused) {
  // A leading dash would read as an option and a slash could lead to another folder. The explicit
  // length 3 keeps the zero byte, at which a plain literal would end. 257 characters is one over
  // the limit; 256 passes below.
  const std::string refused[] = {"", "-x", "--now", "../../bin/sh", "a/b", "a\nb", std::string("a\0b", 3), "tab\t",
                                 std::string(257, 'a')};
  for (const auto& name : refused) {
    const auto checked = check_service_name(name, ServiceAction::Restart);
    ASSERT_FALSE(checked) << name;
    // The code follows the action that was asked for, here Restart, although nothing has been run.
    EXPECT_EQ(checked.error().code, core::AppErrorCode::SvcRestartFailed);
  }
  // Shell characters are allowed in a name, because quoting, not this check, keeps them from
  // acting.
  const std::string accepted[] = {"ssh", "a b", "x;y", "it's", "$(id)", std::string(256, 'a')};
  for (const auto& name : accepted)
    EXPECT_TRUE(check_service_name(name, ServiceAction::Start)) << name;
  // The quotes keep the blank inside one word, -- ends the options, and 2>&1 puts error text into
  // the output.
  EXPECT_EQ(service_action_command(InitBackend::Systemd, "a b", ServiceAction::Stop), "systemctl stop -- 'a b' 2>&1");
}

// The sysv action with a hostile name: the shell sees it as one word naming a
// script that does not exist, and runs nothing else.
TEST(ServiceAction, AHostileNameStaysOneWord) {
  pallex::testing::TempDir dir;
  const std::string marker = (dir / "ran").string();
  // Unquoted, the semicolon would start the touch and the # would hide whatever follows the name.
  // The marker path has slashes, which check_service_name refuses, so the name goes straight to
  // the command builder and quoting alone is tested.
  const std::string name = "nosuch; touch " + marker + " #";
  auto run = testing::local_shell_runner("/usr/bin/dash");
  auto out = core::block_on(run({service_action_command(InitBackend::Sysv, name, ServiceAction::Restart), 30, std::nullopt}));
  ASSERT_TRUE(out);
  // A failing exit shows that the command ran and found no such script, so the absent marker means
  // something.
  EXPECT_NE(out->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The probe and the sysv script as this machine's own shell runs them (no
// systemd here; the service program is on root's PATH).
TEST(SysvListing, TheScriptRunsOnThisMachine) {
  auto run = testing::local_shell_runner();
  const auto probe = core::block_on(probe_init_backend(run));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->backend, InitBackend::Sysv) << probe->probe;
  const auto rows = core::block_on(list_services(run));
  ASSERT_TRUE(rows) << core::fmt_app_error(rows.error());
  // ssh has an init script here; it is listed once, by the service program.
  const auto ssh = std::count_if(rows->begin(), rows->end(), [](const auto& r) { return r.name == "ssh"; });
  EXPECT_EQ(ssh, 1);
  const auto row = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.name == "ssh"; });
  EXPECT_TRUE(row->state == "running" || row->state == "stopped") << row->state;
}

// A login whose PATH lacks the system folders (as one that is not root has it):
// the service program is found there all the same, a service gets its real
// state, and a failed action carries the tool's own words.
TEST(ServicesOnThisMachine, TheServiceProgramIsFoundOutsideThePathAndSpeaksForItsFailures) {
  // env sets the short PATH and then becomes the shell, so only this runner's commands see it, not
  // the test process.
  auto run = testing::local_shell_runner(std::vector<std::string>{"/usr/bin/env", "PATH=/usr/bin:/bin", "/bin/sh"});
  const auto rows = core::block_on(list_services(run));
  ASSERT_TRUE(rows) << core::fmt_app_error(rows.error());
  const auto ssh = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.name == "ssh"; });
  ASSERT_NE(ssh, rows->end());
  EXPECT_TRUE(ssh->state == "running" || ssh->state == "stopped") << ssh->to_json().dump();

  const auto acted = core::block_on(service_action(run, "nosuch-service", ServiceAction::Restart));
  ASSERT_FALSE(acted);
  EXPECT_EQ(acted.error().code, core::AppErrorCode::SvcRestartFailed);
  // A missing detail becomes empty text, so the checks below fail with a message instead of
  // reading an empty optional.
  const std::string detail = acted.error().detail.value_or("");
  EXPECT_EQ(detail.rfind("nosuch-service exit=", 0), 0u) << detail;
  // Finding the program's own message after stderr= shows that it was located and run; a shell
  // that could not find it would have worded the failure differently.
  EXPECT_NE(detail.find("stderr=nosuch-service: unrecognized service"), std::string::npos) << detail;
}

}  // namespace
}  // namespace pallex::remote_tools
