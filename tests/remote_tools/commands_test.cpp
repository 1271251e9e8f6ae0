// The remote tool commands as the page invokes them, on a registered SSH
// session to a real sshd (logged in as the unprivileged test user).

#include "sshd_session.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pallex::remote_tools {
namespace {

using pallex::testing::TestHost;

// Runs the commands through host_.invoke and host_.ok against the session id that sid() supplies.
// GoogleTest builds a new fixture object for each test, so host_ starts fresh, while what a
// command changes on the server outlasts it. A test that saves a crontab therefore has to clear it
// itself.
class ToolCommandsTest : public testing::SshdSessionSuite {
 protected:
  // Checks the reply's kind with EXPECT rather than ASSERT, because a function that returns a
  // value can't use ASSERT. On a reply of another kind the test is marked failed, the value is
  // printed, and the caller goes on to compare whatever came back.
  static core::Json error_of(const core::Reply& reply) {
    EXPECT_EQ(reply.kind, core::Reply::Kind::Error) << reply.value.dump();
    return reply.value;
  }

  TestHost host_;
};

TEST_F(ToolCommandsTest, ProcessCommands) {
  const auto started = host_.ok("list_processes", {{"sessionId", sid()}});
  ASSERT_TRUE(started.is_array());
  // The ASSERT keeps started[0] below from indexing an empty array.
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(started[0].contains("pcpu"));

  auto unknown = host_.invoke("list_processes", {{"sessionId", "no-such-session"}});
  EXPECT_EQ(error_of(unknown).dump(), R"({"code":"proc.ssh_session_not_found","detail":"no-such-session"})");

  // These values must be refused before a signal is sent. To kill, 0 means the caller's own
  // process group, and 4294967295 read as a signed 32-bit pid is -1, which means every process the
  // user may signal. The detail gives the number back as a string, for example "4194305".
  for (const std::uint64_t pid : {0ull, 4194305ull, 4294967295ull}) {
    auto refused = host_.invoke("kill_process", {{"sessionId", sid()}, {"pid", pid}});
    EXPECT_EQ(error_of(refused).dump(),
              R"({"code":"proc.invalid_pid","detail":")" + std::to_string(pid) + R"("})");
  }
  // pid 1 belongs to root: the unprivileged user may not signal it.
  auto denied = host_.invoke("kill_process", {{"sessionId", sid()}, {"pid", 1}});
  EXPECT_EQ(error_of(denied)["code"], "proc.permission_denied");

  // The pid is acceptable here, so the missing session decides the answer. Unlike list_processes,
  // this command reports it under the fallback code with a worded detail.
  auto gone = host_.invoke("kill_process", {{"sessionId", "no-such-session"}, {"pid", 5}});
  EXPECT_EQ(error_of(gone).dump(), R"({"code":"error.fallback","detail":"ssh session not found: no-such-session"})");
}

TEST_F(ToolCommandsTest, ServiceCommands) {
  const auto probe = host_.ok("probe_init_system", {{"sessionId", sid()}});
  EXPECT_EQ(probe["backend"], "sysv");
  const auto rows = host_.ok("list_services", {{"sessionId", sid()}});
  ASSERT_TRUE(rows.is_array());
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const core::Json& r) { return r["name"] == "ssh"; }));

  auto bad_action = host_.invoke("service_action", {{"sessionId", sid()}, {"name", "ssh"}, {"action", "reload"}});
  // An unknown action fails while the arguments are decoded, so the reply is an ArgError holding
  // plain text, not an object with code and detail. That is why error_of isn't used here.
  ASSERT_EQ(bad_action.kind, core::Reply::Kind::ArgError);
  EXPECT_EQ(bad_action.value,
            "invalid args `action` for command `service_action`: unknown variant `reload`, expected one of `start`, "
            "`stop`, `restart`");
  // A name that starts with a dash could be taken as an option by the service tool. The refusal
  // has the same code as a stop that failed.
  auto refused = host_.invoke("service_action", {{"sessionId", sid()}, {"name", "-h"}, {"action", "stop"}});
  EXPECT_EQ(error_of(refused)["code"], "svc.stop_failed");
  // No such init script: the failure names the service as given.
  auto failed = host_.invoke("service_action", {{"sessionId", sid()}, {"name", "no such"}, {"action", "start"}});
  const auto error = error_of(failed);
  EXPECT_EQ(error["code"], "svc.start_failed");
  // rfind with position 0 tests for a prefix, so the exit number after it is left open.
  EXPECT_EQ(error["detail"].get<std::string>().rfind("no such exit=", 0), 0u) << error;
}

TEST_F(ToolCommandsTest, CronCommandsRoundTripThroughTheSession) {
  const std::string content = "# 100% 'quoted' \"too\"\n0 1 * * * /bin/echo \"a%b\"\n__not_a_job__ x\n";
  // The last line is no cron line: crontab refuses it and nothing is installed.
  auto refused = host_.invoke("save_user_crontab", {{"sessionId", sid()}, {"content", content}});
  EXPECT_EQ(error_of(refused)["code"], "cron.save_failed");

  // The same text without the bad line and without a final line feed. Percent signs and both kinds
  // of quotes have to come back unaltered.
  const std::string good = "# 100% 'quoted' \"too\"\n0 1 * * * /bin/echo \"a%b\"";
  EXPECT_TRUE(host_.ok("save_user_crontab", {{"sessionId", sid()}, {"content", good}}).is_null());
  const auto listed = host_.ok("list_cron_jobs", {{"sessionId", sid()}});
  EXPECT_EQ(listed["probe"]["available"], true);
  EXPECT_EQ(listed["userRawLines"].dump(), R"(["# 100% 'quoted' \"too\"","0 1 * * * /bin/echo \"a%b\""])");
  EXPECT_EQ(listed["entries"][0]["id"], "user:1");
  // Besides checking that empty content is accepted, this leaves the shared test user with no
  // jobs.
  EXPECT_TRUE(host_.ok("save_user_crontab", {{"sessionId", sid()}, {"content", ""}}).is_null());
  EXPECT_EQ(host_.ok("list_cron_jobs", {{"sessionId", sid()}})["userRawLines"].dump(), "[]");
}

}  // namespace
}  // namespace pallex::remote_tools
