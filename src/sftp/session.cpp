/*
 * Turns a connected SSH session into an SFTP session and closes it again. Opening looks up the SSH
 * session, starts a channel with the "sftp" subsystem, wraps it in a byte stream and starts the
 * client on that, with a separate error prefix for each stage. Ownership passes along this chain
 * into the SftpSession, and closing takes it back by value.
 */
#include "sftp/session.hpp"

#include "core/ids.hpp"
#include "sftp/channel_stream.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/session/session_registry.hpp"

#include <atomic>

namespace pallex::sftp {

namespace {

std::atomic<std::uint64_t> g_sessions_opened{0};

core::AppError session_not_found(const std::string& session_id) {
  return core::fail("sftp.ssh_session_not_found: " + core::echoed_id(session_id));
}

}  // namespace

std::uint64_t sftp_sessions_opened() { return g_sessions_opened.load(std::memory_order_relaxed); }

core::Result<void> check_ssh_session_for_sftp(const std::string& session_id) {
  if (!ssh::lookup_ssh_session(session_id)) return session_not_found(session_id);
  return {};
}

core::Task<core::Result<SftpSession>> open_sftp_session(std::string session_id, SftpTiming timing) {
  auto found = ssh::lookup_ssh_session(session_id);
  if (!found) co_return session_not_found(session_id);
  std::shared_ptr<ssh::SshSession> ssh_session = std::move(*found);

  // The request waits for the server's answer, so a refused subsystem fails
  // here rather than in the version exchange.
  auto opening = ssh::start_owned_ssh_channel(
      std::move(ssh_session), [](ssh::SshChannel& channel) { return channel.request_subsystem("sftp"); });
  auto opened = co_await std::move(opening);
  // `opened` in the failure tells the stages apart: false means no channel was obtained, true that
  // the channel was there and the subsystem request failed.
  if (!opened) {
    const auto& failure = opened.error();
    if (!failure.opened) co_return core::fail("sftp.open_channel_failed: " + core::fmt_app_error(failure.error));
    co_return core::fail("sftp.request_subsystem_failed: " + core::failure_text(failure.error));
  }
  ssh::OwnedSshChannel owned = std::move(*opened);

  auto stream = std::make_shared<ChannelByteStream>(std::move(owned));
  auto starting = SftpClient::start(std::move(stream), timing);
  auto started = co_await std::move(starting);
  if (!started) co_return core::fail("sftp.init_subsystem_failed: " + started.error().text());
  // Counted only after the client has started. Relaxed order is enough, since no other data is
  // published through the counter.
  g_sessions_opened.fetch_add(1, std::memory_order_relaxed);
  co_return SftpSession(std::move(*started));
}

core::Task<core::Result<void>> close_sftp_session(SftpSession session) {
  auto client = std::move(session.client_);
  // A session already moved from has no client and closes as a success. Otherwise the client is
  // destroyed on return, whether or not the shutdown succeeded.
  if (!client) co_return core::Result<void>{};
  auto shutting = client->shutdown();
  auto shut = co_await std::move(shutting);
  if (!shut) co_return core::fail("sftp.close_subsystem_failed: " + shut.error().text());
  co_return core::Result<void>{};
}

}  // namespace pallex::sftp
