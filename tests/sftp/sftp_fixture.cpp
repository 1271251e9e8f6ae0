#include "sftp/sftp_fixture.hpp"

#include <stdexcept>

namespace pallex::sftp::testing {

SftpServerProcess::SftpServerProcess(std::vector<std::string> extra_args, SftpTiming timing) {
  auto spawned = core::new_hidden_command(kSftpServer)
                     .arg("-e")
                     .arg("-l")
                     .arg("ERROR")
                     .args(extra_args)
                     .current_dir(dir_.path().string())
                     .stdin_mode(core::Stdio::Pipe)
                     .stdout_mode(core::Stdio::Pipe)
                     .stderr_mode(core::Stdio::Inherit)
                     .spawn();
  if (!spawned) throw std::runtime_error(core::fmt_app_error(spawned.error()));
  child_.emplace(std::move(spawned).value());
  const int to_server = child_->take_stdin();
  const int from_server = child_->take_stdout();
  enlarge_pipe(to_server);
  enlarge_pipe(from_server);
  auto started = run(SftpClient::start(std::make_shared<FdByteStream>(from_server, to_server), timing));
  if (!started) throw std::runtime_error("sftp start failed: " + started.error().text());
  client_ = std::move(started).value();
}

SftpServerProcess::~SftpServerProcess() {
  if (client_) (void)run(client_->shutdown());
  client_.reset();
  if (child_) child_->terminate();
}

}  // namespace pallex::sftp::testing
