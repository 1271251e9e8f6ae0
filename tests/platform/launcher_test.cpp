/*
 * Runs real system programs through the launcher and checks what the child received: arguments,
 * environment, descriptors, session and standard streams. Each command is built by chained calls;
 * output() then runs it to its end and collects status and text, while spawn() hands back a child
 * whose pipe or socket descriptors the test reads and writes itself. Refusals are checked through
 * the result's error text. The path search test changes PATH and the working directory for the
 * whole test process and puts both back at its end.
 */
#include "platform/launcher.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace pallex::platform {
namespace {

using core::fmt_app_error;


TEST(Launcher, PassesArgumentsLiterallyNeverThroughAShell) {
  auto out = Launcher("echo").arg("$(id); rm -rf x").arg("*").output();
  ASSERT_TRUE(out.ok()) << fmt_app_error(out.error());
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->stdout_text, "$(id); rm -rf x *\n");
}

TEST(Launcher, ChildGetsNullStdinOwnSessionAndNoInheritedDescriptors) {
  // A descriptor the backend holds without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the copy, so 77 would survive an exec unless the launcher
  // keeps it out. The high number can't be confused with the low ones ls opens itself.
  ASSERT_GE(::dup2(leaked, 77), 0);

  auto fds = Launcher("ls").arg("/proc/self/fd").output();
  ASSERT_TRUE(fds.ok());
  std::istringstream names(fds->stdout_text);
  std::set<std::string> open;  // ls itself holds one more for the folder it reads
  for (std::string n; names >> n;) open.insert(n);
  EXPECT_EQ(open.count("77"), 0u) << fds->stdout_text;
  ::close(77);
  ::close(leaked);

  auto cat = Launcher("cat").output();  // would hang on an inherited terminal
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->stdout_text, "");

  auto stat = Launcher("cat").arg("/proc/self/stat").output();
  ASSERT_TRUE(stat.ok());
  // The program name stands in parentheses and may itself hold spaces or ')', so parsing starts
  // two characters after the last ')'. From "12 (cat) R 10 12 12" that leaves "R 10 12 12".
  std::istringstream f(stat->stdout_text.substr(stat->stdout_text.rfind(')') + 2));
  std::string state;
  long ppid, pgrp, session;
  f >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, session) << "the child leads its own session and group";
  // A child that merely inherited both ids from a session leader would pass the check above, so
  // its session must also differ from the test's.
  EXPECT_NE(session, ::getsid(0));
}

TEST(Launcher, EnvironmentIsSetAndBadNamesRefused) {
  auto out = Launcher("printenv").arg("PALLEX_TEST_VAR").env("PALLEX_TEST_VAR", "v=1").output();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "v=1\n");

  // With value x, the name A=B would read back as variable A holding "B=x". The explicit length 3
  // keeps the NUL and the B behind it, where a plain literal would end at "A".
  for (const std::string& bad : std::vector<std::string>{"A=B", std::string("A\0B", 3), ""}) {
    auto r = Launcher("true").env(bad, "x").spawn();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().detail->find("invalid environment variable"), std::string::npos);
  }
}

TEST(Launcher, MissingProgramIsAnError) {
  auto r = Launcher("pallex-no-such-program").spawn();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error().detail, "failed to spawn pallex-no-such-program: program not found");
}

TEST(Launcher, SearchSkipsRelativePathEntries) {
  testing::TempDir dir;
  const auto prog = dir / "pallex-probe-prog";
  std::ofstream(prog) << "#!/bin/sh\necho found\n";
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);

  const std::string old_path = std::getenv("PATH");
  const auto old_cwd = std::filesystem::current_path();
  // From here the PATH entry "." names the folder that holds the program, so a search that
  // honoured it would find the program.
  std::filesystem::current_path(dir.path());
  ::setenv("PATH", (".:relative:" + old_path).c_str(), 1);
  EXPECT_FALSE(find_program("pallex-probe-prog").has_value());
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  EXPECT_EQ(find_program("pallex-probe-prog"), prog.string());
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  return all.substr(all.rfind(')') + 2, 1) == "Z";  // a zombie waiting for its reaper has ended
}

TEST(Launcher, TerminateEndsTheWholeProcessGroup) {
  // Ignored signals are inherited, so sleep must start before the trap to keep its default
  // reaction to TERM. The echoed $! is sleep's pid, which the test has no other way to learn.
  auto child = Launcher("sh")
                   .arg("-c")
                   .arg("sleep 1000 & echo $!; trap '' TERM; wait")
                   .stdout_mode(Stdio::Pipe)
                   .spawn();
  ASSERT_TRUE(child.ok());
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(process_gone(grandchild));

  child->terminate(std::chrono::milliseconds(300));  // the shell ignores TERM: SIGKILL follows
  EXPECT_TRUE(child->try_wait().has_value());
  // The grandchild is not this process's own child and can't be waited for, so its state is
  // polled, 100 times 10 ms at most.
  for (int i = 0; i < 100 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(Launcher, ExitStatusAndPipes) {
  auto child = Launcher("sh").args({"-c", "read x; echo got:$x; exit 3"})
                   .stdin_mode(Stdio::Pipe)
                   .stdout_mode(Stdio::Pipe)
                   .spawn();
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
  child->close_stdin();
  char buf[64] = {};
  std::string got;
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "got:hello\n");
  EXPECT_EQ(child->wait(), 3);
}

// A socket carries both directions; closing stdin must still end the child's
// input although its stdout descriptor (the same socket) stays open.
TEST(Launcher, SocketStdioCarriesBothWaysAndCloseStdinEndsInput) {
  // wc prints its count only at the end of its input, so an answer proves that close_stdin()
  // reached the child.
  auto child = Launcher("sh").args({"-c", "wc -c; exit 4"})
                   .stdin_mode(Stdio::Socket)
                   .stdout_mode(Stdio::Socket)
                   .socket_buffer(1 << 20)
                   .spawn();
  ASSERT_TRUE(child.ok()) << fmt_app_error(child.error());
  const std::string data(300'000, 'x');  // more than a default socket buffer
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = ::write(child->stdin_fd(), data.data() + at, data.size() - at);
      if (n <= 0) break;
      // A write may take only part of the data, so the next one continues where this one stopped.
      at += std::size_t(n);
    }
    child->close_stdin();
  });
  char buf[64] = {};
  std::string got;
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) got.append(buf, n);
  // The thread uses child and data by reference, so it must end before wait() and before either
  // goes out of scope.
  writer.join();
  EXPECT_EQ(got, "300000\n");
  EXPECT_EQ(child->wait(), 4);

  auto refused = Launcher("true").stderr_mode(Stdio::Socket).spawn();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(fmt_app_error(refused.error()).find("stderr cannot be a socket"), std::string::npos);
}

}  // namespace
}  // namespace pallex::platform
