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
  const char* ps =
      "  PID USER %CPU %MEM ELAPSED COMMAND COMMAND\n"
      "    1 root  0.0  0.1 01:02:03 init /sbin/init splash\n"
      "  +42 www   1.5 12.25 03:04 nginx\n"
      "   77 bob   abc  0.0 00:01 bad bad\n"
      "   78 bob   0.0  0.0\n"
      "   79 bob   0.0  0.0 00:01 sh sh   -c   'a  b'\r\n"
      "\n"
      "99999999999 x 0 0 1 big\n";
  const auto rows = parse_process_list(ps);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"pid":1,"user":"root","pcpu":0.0,"pmem":0.1,"etime":"01:02:03","comm":"init","args":"/sbin/init splash"})");
  EXPECT_EQ(rows[1].pid, 42u);
  EXPECT_EQ(rows[1].args, "");  // six words: no args
  EXPECT_EQ(rows[1].to_json()["pmem"].dump(), "12.25");
  EXPECT_EQ(rows[2].args, "sh -c 'a b'");
}

TEST(ProcessKill, RefusesPidsNoKernelHandsOut) {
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
      const auto answer = core::block_on(kill_process(run, polite.pid, 0));
      ASSERT_TRUE(answer) << core::fmt_app_error(answer.error());
      EXPECT_EQ(*answer, "TERM pid " + std::to_string(polite.pid));
    }
    {
      // A shell that ignores TERM, started with exec so the pid is the shell's.
      ReapedChild stubborn({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trap is set
      const auto answer = core::block_on(kill_process(run, stubborn.pid, std::nullopt));
      ASSERT_TRUE(answer) << core::fmt_app_error(answer.error());
      EXPECT_EQ(*answer, "TERM then KILL pid " + std::to_string(stubborn.pid));
    }
  }
}

TEST(ProcessKill, AVanishedProcessIsNotAPermissionFailure) {
  // A pid that is free: a reaped child's.
  pid_t gone = 0;
  {
    ReapedChild child({"true"});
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
  const auto found = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.pid == std::uint32_t(child.pid); });
  ASSERT_NE(found, rows->end());
  EXPECT_EQ(found->comm, "sleep");
  EXPECT_EQ(found->args, "sleep 998");
}

}  // namespace
}  // namespace pallex::remote_tools
