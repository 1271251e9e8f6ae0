#pragma once
// Test fixtures of the SFTP client: OpenSSH's sftp-server on pipes in a private
// folder, and a way to run a coroutine to its end from a test body.

#include "core/child_process.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp::testing {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Runs `task` on the task runtime and waits for its value.
template <class T>
T run(core::Task<T> task) {
  return core::block_on(std::move(task));
}

// One sftp-server child on pipes, working in a fresh temp folder. The client
// is shut down and exactly that child stopped when the fixture ends.
class SftpServerProcess {
 public:
  explicit SftpServerProcess(std::vector<std::string> extra_args = {}, SftpTiming timing = {});
  ~SftpServerProcess();

  SftpClient& client() { return *client_; }
  const pallex::testing::TempDir& dir() const { return dir_; }
  // An absolute path inside the folder.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  pallex::testing::TempDir dir_;
  std::optional<core::ChildProcess> child_;
  std::unique_ptr<SftpClient> client_;
};

}  // namespace pallex::sftp::testing
