#pragma once
// An SFTP session on a connected SSH session: an SFTP client over one new
// session channel started on the "sftp" subsystem. Every operation opens its
// own, works on it and closes it before it replies; only the transfer engines
// leave one idle for the next transfer of the same SSH session
// (transfers/engines/idle_sessions.hpp). While open, it occupies one channel
// slot of its SSH session.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/limits.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace pallex::sftp {

class SftpSession {
 public:
  explicit SftpSession(std::unique_ptr<SftpClient> client) : client_(std::move(client)) {}
  SftpClient& client() { return *client_; }

 private:
  friend core::Task<core::Result<void>> close_sftp_session(SftpSession session);
  std::unique_ptr<SftpClient> client_;
};

// Whether an SFTP session could be opened on `session_id` now, asked before
// a wait: "sftp.ssh_session_not_found: <id>" when no SSH session has that id.
core::Result<void> check_ssh_session_for_sftp(const std::string& session_id);

// Opens an SFTP session on the SSH session `session_id`. Failures:
//   "sftp.ssh_session_not_found: <id>";
//   "sftp.open_channel_failed: <inner error as code: detail>" (waits for a free slot first);
//   "sftp.request_subsystem_failed: <ssh text>" (the request could not be sent, or the server refused it);
//   "sftp.init_subsystem_failed: <SFTP error text>" (version exchange, limits request).
// A failed open leaves nothing behind; the SSH session is untouched.
core::Task<core::Result<SftpSession>> open_sftp_session(std::string session_id, SftpTiming timing = {});

// How many SFTP sessions this process has opened (for benchmarks and tests).
std::uint64_t sftp_sessions_opened();

// Ends the client and with it the channel; "sftp.close_subsystem_failed: <SFTP error text>".
core::Task<core::Result<void>> close_sftp_session(SftpSession session);

// Closes the session after work with `outcome`: the work's own failure wins over
// a failed close; a failed close turns a success into its failure.
template <class T>
core::Task<core::Result<T>> close_sftp_session(SftpSession session, core::Result<T> outcome) {
  auto closing = close_sftp_session(std::move(session));
  auto closed = co_await std::move(closing);
  if (!outcome) co_return outcome;
  if (!closed) co_return std::move(closed).error();
  co_return outcome;
}

template <class T>
using SftpWork = std::function<core::Task<core::Result<T>>(SftpClient&)>;

// Opens a session on `session_id`, runs `work` on it and closes it with the outcome.
template <class T>
core::Task<core::Result<T>> with_sftp_session(std::string session_id, SftpWork<T> work) {
  auto opening = open_sftp_session(std::move(session_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpSession session = std::move(*opened);
  auto job = work(session.client());
  core::Result<T> outcome = co_await std::move(job);
  auto closing = close_sftp_session(std::move(session), std::move(outcome));
  co_return co_await std::move(closing);
}

}  // namespace pallex::sftp
