#include "ssh/shell/bootstrap_upload.hpp"

#include "core/async/timeout.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/shell/remote_bootstrap.hpp"

#include <cstdio>

namespace pallex::ssh {
namespace {

core::AppError upload_failed(const core::AppError& why) {
  return core::fail("shell integration upload failed: " + core::failure_text(why));
}

// The upload command on the channel; a server that runs no commands refuses
// it, and the pane then gets a plain shell, as for a refused start command.
struct UploadStart {
  bool refused = false;
  core::Task<core::Result<void>> operator()(SshChannel& channel) {
    auto request = channel.request_exec(remote_bootstrap_upload_command());
    auto started = co_await std::move(request);
    if (started || !core::failure_text(started.error()).starts_with("exec request failed")) co_return started;
    refused = true;
    co_return core::Result<void>{};
  }
};

// Sends the bootstrap to the started upload command and reads the stored file's path.
core::Task<core::Result<StagedBootstrap>> upload(OwnedSshChannel owned, std::string script) {
  SshChannel channel = owned.channel();
  auto write = channel.write(std::move(script));
  if (auto written = co_await std::move(write); !written) co_return upload_failed(written.error());
  auto eof = channel.send_eof();
  if (auto sent = co_await std::move(eof); !sent) co_return upload_failed(sent.error());
  auto collect = collect_exec_output(channel);
  auto stored = co_await std::move(collect);
  if (!stored) co_return upload_failed(stored.error());
  // Named before it is awaited, and awaited alone: g++ 12 destroys temporaries
  // of a co_await expression twice.
  auto closing = owned.close_keeping_slot();
  StagedBootstrap out;
  out.permit = co_await std::move(closing);
  const std::string path = remote_bootstrap_path(stored->stdout_text).value_or("");
  auto command = stored->exit_code == 0 ? remote_bootstrap_start_command(path) : std::nullopt;
  if (!command) {
    std::fprintf(stderr, "[ssh] the server could not store the shell integration (exit %d: %s); a plain shell starts\n",
                 stored->exit_code, stored->stderr_text.c_str());
    co_return out;
  }
  out.start_command = std::move(*command);
  out.path = path;
  co_return out;
}

core::Task<void> discard(std::shared_ptr<SshSession> session, std::string command) {
  auto job = exec_with_timeout(std::move(session), std::move(command), 15);
  auto removed = co_await std::move(job);
  (void)removed;  // a session that is gone took nothing with it but a private folder
}

}  // namespace

core::Task<core::Result<StagedBootstrap>> stage_remote_bootstrap(std::shared_ptr<SshSession> session,
                                                                ChannelPermit permit, PaneSpec pane) {
  auto start = std::make_shared<UploadStart>();
  auto opening = start_ssh_channel(session, std::move(permit), [start](SshChannel& channel) { return (*start)(channel); });
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (!opened.error().opened) co_return std::move(opened).error().error;
    co_return upload_failed(opened.error().error);
  }
  if (start->refused) {
    auto closing = opened->close_keeping_slot(false);
    StagedBootstrap plain;
    plain.permit = co_await std::move(closing);
    co_return plain;
  }
  // Bounded: a server that keeps the command running must not hold the slot for good.
  auto job = upload(std::move(*opened), remote_bootstrap_script(pane));
  auto bounded = core::async::with_timeout(std::move(job), ssh_timing().bootstrap_upload);
  auto staged = co_await std::move(bounded);
  if (!staged) co_return core::fail("shell integration upload timed out");
  co_return std::move(*staged);
}

void discard_remote_bootstrap(std::shared_ptr<SshSession> session, const std::string& path) {
  if (path.empty() || !session) return;
  if (auto command = remote_bootstrap_cleanup_command(path))
    core::spawn_task(discard(std::move(session), std::move(*command)), "discard a pane's shell integration");
}

}  // namespace pallex::ssh
