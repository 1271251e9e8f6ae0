#pragma once
// A tool runner that runs each command line in a local shell (dash, bash ...)
// instead of on an SSH session: the same scripts, run for real.

#include "platform/launcher.hpp"
#include "remote_tools/runner.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace pallex::remote_tools::testing {

// `shell` is the shell's argv before "-c" (a wrapper such as setpriv may lead it).
inline ToolRunner local_shell_runner(std::vector<std::string> shell = {"/bin/sh"}) {
  return [shell](ToolCommand command) -> core::Task<core::Result<ExecResult>> {
    auto job = [shell, command]() -> core::Result<ExecResult> {
      pallex::testing::TempDir dir;
      std::string line = command.line;
      if (command.input) {
        std::ofstream(dir / "stdin", std::ios::binary) << *command.input;
        // Readable by a shell that runs as another user.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
        std::filesystem::permissions(dir / "stdin", std::filesystem::perms::others_read, std::filesystem::perm_options::add);
        line = "exec < '" + (dir / "stdin").string() + "'\n" + line;
      }
      platform::Launcher launcher(shell[0]);
      for (std::size_t i = 1; i < shell.size(); ++i) launcher.arg(shell[i]);
      auto out = launcher.arg("-c")
                     .arg(line)
                     .stdout_mode(platform::Stdio::Pipe)
                     .stderr_mode(platform::Stdio::Pipe)
                     .output(std::chrono::seconds(command.limit_s));
      if (!out) return std::move(out).error();
      return ExecResult{out->stdout_text, out->stderr_text, out->status};
    };
    co_return co_await core::join_blocking_result(std::move(job));
  };
}

inline ToolRunner local_shell_runner(std::string shell) { return local_shell_runner(std::vector<std::string>{shell}); }

// The same as the unprivileged test user of the sshd fixture.
inline ToolRunner test_user_shell_runner() {
  return local_shell_runner(std::vector<std::string>{"setpriv", "--reuid=pallex-test", "--regid=pallex-test",
                                                     "--init-groups", "/bin/sh"});
}

}  // namespace pallex::remote_tools::testing
