#pragma once
// A tool runner that reaches the fixture's sshd through OpenSSH's own client,
// logged in as the unprivileged test user: each command runs in that user's
// login environment on the server (its PATH, its rights, its crontab), and
// input reaches the command's standard input over the channel.

#include "fixtures/sshd.hpp"
#include "platform/launcher.hpp"
#include "remote_tools/runner.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

namespace pallex::remote_tools::testing {

class OpensshLogin {
 public:
  explicit OpensshLogin(pallex::testing::SshdFixture& sshd) : sshd_(sshd) {
    key_ = pallex::testing::make_key_pair(dir_.path(), "id");
    sshd.authorize(pallex::testing::first_line(key_.string() + ".pub"));
  }

  ToolRunner runner() const {
    const std::string key = key_.string();
    const std::string port = std::to_string(sshd_.port());
    const std::string target = pallex::testing::SshdFixture::user() + "@" + sshd_.address();
    return [=](ToolCommand command) -> core::Task<core::Result<ExecResult>> {
      auto job = [=]() -> core::Result<ExecResult> {
        pallex::testing::TempDir dir;
        const std::string input = (dir / "stdin").string();
        std::ofstream(input, std::ios::binary) << command.input.value_or("");
        // sh only redirects the client's standard input; the command goes as one argument.
        auto out = platform::Launcher("sh")
                       .args({"-c", "exec \"$@\" < \"$0\"", input, "ssh", "-q", "-o", "BatchMode=yes", "-o",
                              "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                              "LogLevel=ERROR", "-i", key, "-p", port, target, "--", command.line})
                       .stdout_mode(platform::Stdio::Pipe)
                       .stderr_mode(platform::Stdio::Pipe)
                       .output(std::chrono::seconds(command.limit_s));
        if (!out) return std::move(out).error();
        if (out->status == 255) return core::fail("ssh failed: " + out->stderr_text);
        return ExecResult{out->stdout_text, out->stderr_text, out->status};
      };
      co_return co_await core::join_blocking_result(std::move(job));
    };
  }

 private:
  pallex::testing::SshdFixture& sshd_;
  pallex::testing::TempDir dir_;
  std::filesystem::path key_;
};

}  // namespace pallex::remote_tools::testing
