// The tools against a real sshd on loopback, on a registered session logged in
// as its unprivileged test user: the server's own login environment decides
// PATH, rights and crontab.

#include "remote_tools/cron.hpp"
#include "remote_tools/limits.hpp"
#include "remote_tools/metrics/fetch.hpp"
#include "remote_tools/monitor/host_entry_monitor.hpp"
#include "remote_tools/processes.hpp"
#include "remote_tools/services.hpp"

#include "reaped_child.hpp"
#include "sshd_session.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <pwd.h>

#include <thread>

namespace pallex::remote_tools {
namespace {

using namespace std::chrono_literals;

// Runs the tools over the one session that the base class opens for the whole suite. The tests
// share that server, account and crontab, so what one leaves behind is visible to the next.
class RemoteHostTest : public testing::SshdSessionSuite {
 protected:
  // sid() reads the shared session, so this works only between the suite's set-up and tear-down.
  static ToolRunner remote() { return session_tool_runner(sid()); }
};

using testing::ReapedChild;

// Prefixes a command so that it runs with the test user's uid, gid and groups. setpriv replaces
// itself with the command, so the pid that ReapedChild records is the command's own. Switching to
// another user needs privilege, so the tests that use this must run as root.
std::vector<std::string> as_test_user(std::vector<std::string> argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=" + pallex::testing::SshdFixture::user(),
                                  "--regid=" + pallex::testing::SshdFixture::user(), "--init-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

TEST_F(RemoteHostTest, ProcessesAreListedAndEndedWithTheUsersRights) {
  // The first two processes belong to the login that will signal them. The third is started
  // without the prefix and keeps the test's own user, which makes it the one the login may not
  // end.
  ReapedChild polite(as_test_user({"sleep", "991"}));
  ReapedChild stubborn(as_test_user({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"}));
  ReapedChild roots({"sleep", "992"});
  // The pause also lets setpriv finish its switch; until then the listing could show another user
  // and setpriv's own command line.
  std::this_thread::sleep_for(100ms);  // the trap is set

  const auto rows = core::block_on(list_processes(remote()));
  ASSERT_TRUE(rows) << core::fmt_app_error(rows.error());
  // A local pid can be looked up in the remote listing because the server runs on this same
  // machine.
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.pid == std::uint32_t(polite.pid); });
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->user, pallex::testing::SshdFixture::user());
  EXPECT_EQ(row->args, "sleep 991");

  const auto term = core::block_on(kill_process(remote(), polite.pid, std::nullopt));
  ASSERT_TRUE(term) << core::fmt_app_error(term.error());
  EXPECT_EQ(*term, "TERM pid " + std::to_string(polite.pid));

  const auto killed = core::block_on(kill_process(remote(), stubborn.pid, 100));
  ASSERT_TRUE(killed) << core::fmt_app_error(killed.error());
  EXPECT_EQ(*killed, "TERM then KILL pid " + std::to_string(stubborn.pid));

  // A refusal for lack of rights has its own error code, unlike the ProcKillFailed that a vanished
  // pid gives. Signal 0 below delivers nothing and only asks whether the process still exists.
  const auto refused = core::block_on(kill_process(remote(), roots.pid, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, core::AppErrorCode::ProcPermissionDenied);
  EXPECT_EQ(::kill(roots.pid, 0), 0);  // still there
}

TEST_F(RemoteHostTest, ServicesAreFoundInTheSystemFoldersThatTheLoginsPathLacks) {
  const auto probe = core::block_on(probe_init_backend(remote()));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->backend, InitBackend::Sysv);
  // rfind with position 0 is a prefix test. What follows the parenthesis depends on what the host
  // answered, so it is left open.
  EXPECT_EQ(probe->probe.rfind("systemctl absent or not running (", 0), 0u) << probe->probe;

  // The test user's PATH has no /usr/sbin, where the service program lives:
  // it is found there all the same, and ssh gets its real state from it.
  const auto rows = core::block_on(list_services(remote()));
  ASSERT_TRUE(rows) << core::fmt_app_error(rows.error());
  const auto ssh = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.name == "ssh"; });
  ASSERT_NE(ssh, rows->end());
  // Whether ssh is up depends on the machine, so both states pass; "unknown" would mean that its
  // status was never obtained.
  EXPECT_TRUE(ssh->state == "running" || ssh->state == "stopped") << ssh->to_json().dump();

  // A hostile name reaches the host as one word naming no script; nothing else
  // runs (the command would have touched a file in the user's home folder).
  const std::string file = "svc-marker-" + std::to_string(::getpid());
  // A relative touch in a login shell would land in the home folder, so the marker is looked for
  // there. The test's pid in the file name keeps a file from another run from being mistaken for
  // this one.
  const std::filesystem::path marker = std::filesystem::path(::getpwnam("pallex-test")->pw_dir) / file;
  // Two ways out of the word are tried: a semicolon, which would start a second command, and
  // $(...), which would run even inside double quotes.
  const std::string name = "nosuch; touch " + file + " $(touch " + file + "); x";
  const auto acted = core::block_on(service_action(remote(), name, ServiceAction::Restart));
  ASSERT_FALSE(acted);
  EXPECT_EQ(acted.error().code, core::AppErrorCode::SvcRestartFailed);
  EXPECT_EQ(acted.error().detail->rfind(name + " exit=", 0), 0u) << *acted.error().detail;
  // The tool's own words (its standard error went into its output) are in the detail.
  EXPECT_NE(acted.error().detail->find("unrecognized service"), std::string::npos) << *acted.error().detail;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RemoteHostTest, TheUsersCrontabRoundTrips) {
  // Each line is awkward in its own way: both kinds of quote, percent signs, a blank line,
  // section-marker text inside ordinary lines, and no newline at the end. All five lines must come
  // back unchanged and in order.
  const std::string content =
      "# quotes ' \" and 100% and __CRON_SECTION_SYSTEM__\n"
      "MAILTO=\"\"\n"
      "\n"
      "*/5 * * * * /usr/bin/printf '%s' \"it's 50%\" >/dev/null\n"
      "#0 3 * * 1 /bin/disabled __CRON_SECTION_END__";
  ASSERT_TRUE(core::block_on(save_user_crontab(remote(), content)));
  const auto listed = core::block_on(list_cron_jobs(remote()));
  ASSERT_TRUE(listed) << core::fmt_app_error(listed.error());
  EXPECT_TRUE(listed->probe.available);
  const std::vector<std::string> expected = {"# quotes ' \" and 100% and __CRON_SECTION_SYSTEM__", "MAILTO=\"\"", "",
                                             "*/5 * * * * /usr/bin/printf '%s' \"it's 50%\" >/dev/null",
                                             "#0 3 * * 1 /bin/disabled __CRON_SECTION_END__"};
  EXPECT_EQ(listed->user_raw_lines, expected);
  // Entries from other sources depend on the host, so only the user's own are compared.
  std::vector<std::string> user_entries;
  for (const auto& e : listed->entries)
    if (e.source == CronSource::User) user_entries.push_back(e.to_json().dump());
  EXPECT_EQ(user_entries,
            (std::vector<std::string>{
                R"({"id":"user:3","source":"user","sourceFile":null,"lineIndex":3,"user":null,"schedule":"*/5 * * * *","command":"/usr/bin/printf '%s' \"it's 50%\" >/dev/null","enabled":true})",
                R"({"id":"user:4","source":"user","sourceFile":null,"lineIndex":4,"user":null,"schedule":"0 3 * * 1","command":"/bin/disabled __CRON_SECTION_END__","enabled":false})"}));

  // Saving back what was listed changes nothing.
  std::string back;
  // Every line gets a newline here, the last one too, which the first save lacked; both texts must
  // list as the same five lines.
  for (const auto& line : listed->user_raw_lines) back += line + "\n";
  ASSERT_TRUE(core::block_on(save_user_crontab(remote(), back)));
  EXPECT_EQ(core::block_on(list_cron_jobs(remote()))->user_raw_lines, expected);
  (void)core::block_on(remote()({"crontab -r", 10, std::nullopt}));
}

TEST_F(RemoteHostTest, MetricsSampleAndTheMonitorReachReady) {
  const auto sample = core::block_on(fetch_remote_metrics_sample(remote()));
  ASSERT_TRUE(sample) << core::fmt_app_error(sample.error());
  EXPECT_TRUE(sample->supported);
  EXPECT_GT(*sample->mem_total, 0u);

  pallex::testing::TestHost host;
  auto& timing = remote_tools_timing();
  // timing refers to the shared settings, so saved must be a copy. The shorter intervals are set
  // before the monitor starts, to let it gather several samples within the wait below.
  const RemoteToolsTiming saved = timing;
  timing.sample_pace = 100ms;
  timing.latency_first_delay = 10ms;
  timing.latency_interval = 100ms;
  ssh::HostProfile profile;
  profile.id = "monitor-over-sshd";
  auto entry = std::make_shared<ssh::HostEntry>(profile);
  ssh::connections::Snapshot online;
  online.host_id = profile.id;
  online.generation = 1;
  online.terminal.status = "online";
  online.terminal.session_id = "sshd-session";
  entry->state_watch.send(ssh::make_published_state(online));
  entry->demand_watch.send(1);
  // The state names its session by id, and only this second publish carries the id of the session
  // that is really open. Both are sent before the monitor starts.
  online.terminal.session_id = sid();
  entry->state_watch.send(ssh::make_published_state(online));
  start_host_monitor(entry);

  // The order of the tests matters: the event name comes first so that only monitor payloads are
  // searched, and the null check precedes any look inside entry. Two CPU history points are
  // required, so a single sample is not enough, and latencyMs sits beside entry rather than in it.
  auto ready = host.wait_event([&](const pallex::testing::RecordedEvent& e) {
    const auto& r = e.payload;
    return e.name == "monitor://changed" && r["hostId"] == profile.id && !r["entry"].is_null() &&
           r["entry"]["metrics"]["status"] == "ready" && r["entry"]["history"]["cpu"].size() >= 2 &&
           r["latencyMs"].is_number();
  }, 20s);
  ASSERT_TRUE(ready);
  const auto& metrics = ready->payload["entry"]["metrics"];
  EXPECT_TRUE(metrics["cpuPercent"].is_number());
  EXPECT_TRUE(metrics["memory"]["percent"].is_number());
  EXPECT_TRUE(metrics["disk"]["percent"].is_number());
  EXPECT_TRUE(metrics["network"]["rxBytesPerSec"].is_number());

  // Gives up the test's own reference to the host. The monitor must answer with a last event whose
  // entry is null, which is how listeners learn that the host is gone.
  entry.reset();
  EXPECT_TRUE(host.wait_event([&](const pallex::testing::RecordedEvent& e) {
    return e.name == "monitor://changed" && e.payload["hostId"] == profile.id && e.payload["entry"].is_null();
  }, 20s));
  // Puts the shared intervals back for tests that run later in the same process.
  timing = saved;
}

}  // namespace
}  // namespace pallex::remote_tools
