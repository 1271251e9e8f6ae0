#pragma once
// Test fixtures of the SFTP client: a real SFTP server (OpenSSH's sftp-server or
// Green End's gesftpserver) on pipes in a private folder, and a way to run a
// coroutine to its end from a test body.

#include "platform/launcher.hpp"
#include "core/runtime.hpp"
#include "sftp/byte_stream.hpp"
#include "sftp/client.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pallex::sftp::testing {

// The servers the suite runs against. They differ in wording, in their
// extensions and in the switches they take.
enum class Server { OpenSsh, GreenEnd };

struct ServerProgram {
  const char* name;  // for test names
  const char* path;
  std::vector<std::string> args;  // always passed, before a test's own
};
const ServerProgram& program_of(Server server);
inline std::ostream& operator<<(std::ostream& os, Server s) { return os << program_of(s).name; }

// Runs `task` on the task runtime and waits for its value.
template <class T>
T run(core::Task<T> task) {
  return core::block_on(std::move(task));
}

// The same for a task that must end within `limit`: one still running then
// ends the test program with its failure, instead of hanging until the test
// runner gives up.
template <class T>
T run_within(std::chrono::milliseconds limit, core::Task<T> task) {
  std::optional<T> out;
  auto done = core::asio::co_spawn(core::new_task_strand(),
                                   [&]() -> core::Task<void> { out.emplace(co_await std::move(task)); },
                                   core::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a task still ran after " << limit.count() << " ms";
    std::fprintf(stderr, "a task still ran after %lld ms\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  done.get();
  return std::move(*out);
}

// One server child on pipes, working in a fresh temp folder. The client is shut
// down and exactly that child stopped when the fixture ends.
class SftpServerProcess {
 public:
  // What the client talks through: the stream to the server as it is, or one a test puts around it.
  using StreamWrap = std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>)>;
  explicit SftpServerProcess(Server server = Server::OpenSsh, std::vector<std::string> extra_args = {},
                             SftpTiming timing = {}, StreamWrap wrap = {});
  ~SftpServerProcess();

  SftpClient& client() { return *client_; }
  // The server's process, for a test that stops and continues it.
  pid_t pid() const { return child_->pid(); }
  const pallex::testing::TempDir& dir() const { return dir_; }
  // An absolute path inside the folder.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  pallex::testing::TempDir dir_;
  std::optional<platform::ChildProcess> child_;
  std::unique_ptr<SftpClient> client_;
};

}  // namespace pallex::sftp::testing
