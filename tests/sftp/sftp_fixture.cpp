/*
 * Starts an SFTP server program as a child process and connects an SFTP client to it through the
 * child's stdin and stdout. The constructor launches the child, takes its two pipe ends and runs
 * the client's start to completion; the destructor works backwards, client first and child last.
 */
#include "sftp/sftp_fixture.hpp"

#include <stdexcept>

namespace pallex::sftp::testing {

const ServerProgram& program_of(Server server) {
  static const ServerProgram openssh{"OpenSsh", "/usr/lib/openssh/sftp-server", {"-e", "-l", "ERROR"}};
  static const ServerProgram green_end{"GreenEnd", "/usr/libexec/gesftpserver", {}};
  return server == Server::OpenSsh ? openssh : green_end;
}

SftpServerProcess::SftpServerProcess(Server server, std::vector<std::string> extra_args, SftpTiming timing,
                                     StreamWrap wrap) {
  const auto& program = program_of(server);
  auto spawned = platform::Launcher(program.path)
                     .args(program.args)
                     .args(extra_args)
                     .current_dir(dir_.path().string())
                     .stdin_mode(platform::Stdio::Pipe)
                     .stdout_mode(platform::Stdio::Pipe)
                     .stderr_mode(platform::Stdio::Inherit)
                     .spawn();
  if (!spawned) throw std::runtime_error(core::fmt_app_error(spawned.error()));
  child_.emplace(std::move(spawned).value());
  const int to_server = child_->take_stdin();
  const int from_server = child_->take_stdout();
  enlarge_pipe(to_server);
  enlarge_pipe(from_server);
  std::shared_ptr<ByteStream> stream = std::make_shared<FdByteStream>(from_server, to_server);
  // The wrap goes on before the client starts, so a test's own stream carries the start exchange
  // too. An empty function leaves the pipes bare.
  if (wrap) stream = wrap(std::move(stream));
  auto started = run(SftpClient::start(std::move(stream), timing));
  if (!started) throw std::runtime_error("sftp start failed: " + started.error().text());
  client_ = std::move(started).value();
}

SftpServerProcess::~SftpServerProcess() {
  // Shutdown needs the child still running, so terminate comes last.
  if (client_) (void)run(client_->shutdown());
  client_.reset();
  if (child_) child_->terminate();
}

}  // namespace pallex::sftp::testing
