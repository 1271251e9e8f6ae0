/*
 * Checks the process tools first on literal text and numbers, then against live processes. The
 * listing parser and the pid check are compared with exact rows and messages, so rewording an
 * error breaks tests here. The live tests hand kill_process and list_processes a runner that
 * passes the command to a real local shell, and each starts its own child to act on. ReapedChild
 * serves where an ended process must vanish at once, a bare launcher child where it must linger
 * unreaped.
 */
#include "remote_tools/limits.hpp"
#include "remote_tools/processes.hpp"

#include "local_shell.hpp"
#include "reaped_child.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pallex::remote_tools {
namespace {

using testing::ReapedChild;

TEST(ProcessList, ReadsRowsAndSkipsWhatIsNotARow) {
  // Only pids 1, 42 and 79 become rows: the header has no numeric pid, 77 has a word for its CPU
  // share, and 78 stops after four words. A leading plus sign is accepted, so +42 reads as 42.
  const char* ps =
      "  PID USER %CPU %MEM ELAPSED COMMAND COMMAND\n"
      "    1 root  0.0  0.1 01:02:03 init /sbin/init splash\n"
      "  +42 www   1.5 12.25 03:04 nginx\n"
      "   77 bob   abc  0.0 00:01 bad bad\n"
      "   78 bob   0.0  0.0\n"
      "   79 bob   0.0  0.0 00:01 sh sh   -c   'a  b'\r\n"
      "\n";
  const auto parsed = parse_process_list(ps);
  ASSERT_TRUE(parsed) << core::fmt_app_error(parsed.error());
  const auto& rows = *parsed;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"pid":1,"user":"root","pcpu":0.0,"pmem":0.1,"etime":"01:02:03","comm":"init","args":"/sbin/init splash"})");
  EXPECT_EQ(rows[1].pid, 42u);
  EXPECT_EQ(rows[1].args, "");  // six words: no args
  EXPECT_EQ(rows[1].to_json()["pmem"].dump(), "12.25");
  // Runs of blanks come back as one, even inside quotes, and the carriage return is dropped, so
  // args is not an exact copy of the command line.
  EXPECT_EQ(rows[2].args, "sh -c 'a b'");
}

// No ps prints these: the listing fails and says why, rather than answer fewer rows or none.
TEST(ProcessList, NumbersBeyondTheirTypeOrNoRowAtAllFailTheListing) {
  // About 7.8e299, which a double can still hold, as it can 1e300; the pcpu and pmem cases
  // therefore need a limit tighter than double's. Messages quote only the first 40 characters of
  // such a number.
  const std::string huge(300, '7');
  const struct {
    std::string output, error;
  } cases[] = {
      {"1 root 0.0 0.0 00:01 init init\n99999999999 x 0 0 1 big\n",
       "proc.ps_failed: unreadable output, line 2: pid 99999999999 is out of range"},
      {huge + " x 0.0 0.0 1 c\n", "proc.ps_failed: unreadable output, line 1: pid " + std::string(40, '7') + "\u2026 is out of range"},
      {"1 x " + huge + " 0.0 1 c\n", "proc.ps_failed: unreadable output, line 1: pcpu " + std::string(40, '7') + "\u2026 is out of range"},
      {"1 x 0.0 1e300 1 c\n", "proc.ps_failed: unreadable output, line 1: pmem 1e300 is out of range"},
      {"warning: no processes here\nsecond line\n", "proc.ps_failed: unreadable output, none of its 2 lines reads as a process"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_process_list(c.output);
    ASSERT_FALSE(parsed) << c.output;
    EXPECT_EQ(core::fmt_app_error(parsed.error()), c.error);
  }
  // Output with no lines at all is a valid, empty listing; only text from which no line reads as a
  // process is an error.
  const auto empty = parse_process_list("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ProcessKill, RefusesPidsNoKernelHandsOut) {
  // To kill, 0 means the caller's own process group, and 4294967295 becomes -1 as a signed 32-bit
  // pid, which means every process it may signal.
  for (std::uint64_t pid : {0ull, kMaxPid + 1ull, 4294967295ull}) {
    const auto checked = check_pid(pid);
    ASSERT_FALSE(checked) << pid;
    EXPECT_EQ(core::fmt_app_error(checked.error()), "proc.invalid_pid: " + std::to_string(pid));
  }
  EXPECT_TRUE(check_pid(1));
  EXPECT_TRUE(check_pid(kMaxPid));
  // Nothing is run for a refused pid.
  bool ran = false;
  ToolRunner never = [&](ToolCommand) -> core::Task<core::Result<ExecResult>> {
    ran = true;
    co_return ExecResult{};
  };
  const auto answer = core::block_on(kill_process(never, 4294967295u, std::nullopt));
  EXPECT_FALSE(answer);
  EXPECT_FALSE(ran);
}

TEST(ProcessKill, TermEndsAPoliteProcessAndKillAStubbornOne) {
  for (const std::string shell : {"/usr/bin/dash", "/usr/bin/bash"}) {
    auto run = testing::local_shell_runner(shell);
    {
      ReapedChild polite({"sleep", "999"});
      // Even with 0 as the third argument, a process that ends on TERM must be reported without
      // KILL.
      const auto answer = core::block_on(kill_process(run, polite.pid, 0));
      ASSERT_TRUE(answer) << core::fmt_app_error(answer.error());
      EXPECT_EQ(*answer, "TERM pid " + std::to_string(polite.pid));
    }
    {
      // A shell that ignores TERM, started with exec so the pid is the shell's.
      ReapedChild stubborn({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
      // If TERM came before the trap, the shell would die of it and the answer would lack the KILL
      // part.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trap is set
      const auto answer = core::block_on(kill_process(run, stubborn.pid, std::nullopt));
      ASSERT_TRUE(answer) << core::fmt_app_error(answer.error());
      EXPECT_EQ(*answer, "TERM then KILL pid " + std::to_string(stubborn.pid));
    }
  }
}

TEST(ProcessKill, AZombieThatTermMadeCountsAsEnded) {
  // A child of this test that it does not reap until the kill is over: TERM
  // ends it, and it stays a zombie (kill -0 still finds it) meanwhile.
  for (const std::string shell : {"/usr/bin/dash", "/usr/bin/bash"}) {
    auto run = testing::local_shell_runner(shell);
    auto spawned = platform::Launcher("sleep").arg("997").spawn();
    ASSERT_TRUE(spawned);
    const auto answer = core::block_on(kill_process(run, spawned->pid(), std::nullopt));
    // Reaping comes before the assertions, so the zombie is collected even when the kill reports
    // an error.
    spawned->wait();
    ASSERT_TRUE(answer) << core::fmt_app_error(answer.error());
    EXPECT_EQ(*answer, "TERM pid " + std::to_string(spawned->pid())) << shell;
  }
}

TEST(ProcessKill, AVanishedProcessIsNotAPermissionFailure) {
  // A pid that is free: a reaped child's.
  pid_t gone = 0;
  {
    ReapedChild child({"true"});
    // The pid is copied out because the destructor at the end of this block joins the reaper, and
    // only then is the pid free.
    gone = child.pid;
  }
  auto run = testing::local_shell_runner();
  const auto answer = core::block_on(kill_process(run, gone, std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, core::AppErrorCode::ProcKillFailed) << core::fmt_app_error(answer.error());
  EXPECT_NE(answer.error().detail->find("No such process"), std::string::npos);
}

TEST(ProcessList, ListsTheLocalShellsOwnProcess) {
  auto run = testing::local_shell_runner();
  ReapedChild child({"sleep", "998"});
  const auto rows = core::block_on(list_processes(run));
  ASSERT_TRUE(rows);
  // Matched by pid, since other sleep processes may be running; the cast lines up the signed pid_t
  // with the row's unsigned field.
  const auto found = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.pid == std::uint32_t(child.pid); });
  ASSERT_NE(found, rows->end());
  EXPECT_EQ(found->comm, "sleep");
  EXPECT_EQ(found->args, "sleep 998");
}

}  // namespace
}  // namespace pallex::remote_tools
