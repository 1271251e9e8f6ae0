/*
 * Pairs an SSH channel with a slot permit of its session and keeps the two together from open to
 * close. An open acquires a permit, then a spawned task opens the channel and sends the pair back
 * through a oneshot. start_ssh_channel adds the first request on top and moves to a fresh channel
 * when the server closed the last one unused. Both owner types end in release_in_task, since a
 * destructor cannot await the close.
 */
#include "ssh/session/owned_channel.hpp"

#include "core/app_error.hpp"
#include "core/async/oneshot.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/session_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace pallex::ssh {
namespace {

// Channel-open refusal reasons of RFC 4254 that mean "no more channels here".
constexpr std::uint32_t kOpenConnectFailed = 2;
constexpr std::uint32_t kOpenResourceShortage = 4;

// Asking an owner for a channel it has given up is a programming error, so the process ends here
// instead of reading an empty optional.
[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Closes a released channel, and gives its slot back only once the server
// has closed it too (or the wait ran out): a slot given back earlier could be
// refused by the server on the next open.
core::Task<void> close_then_release(SshChannel channel, ChannelPermit permit) {
  co_await channel.close();
  co_await channel.wait_closed();
  permit.release();
}

// Channel and permit move into the task by value, because the owner may be gone before the task
// runs.
void release_in_task(std::optional<SshChannel>& channel, ChannelPermit& permit) {
  if (channel) {
    auto job = close_then_release(std::move(*channel), std::move(permit));
    channel.reset();
    core::spawn_task(std::move(job), "ssh channel release");
  }
  // Also reached with a permit that was moved away earlier, as in a moved-from owner, so release()
  // has to accept an empty one.
  permit.release();
}

core::Task<core::Result<OwnedSshChannel>> run_channel_open_task(std::shared_ptr<SshSession> session,
                                                                ChannelPermit permit) {
  auto& target = *session->target();
  if (session->closing() || !target.transport_open()) {
    co_await close_ssh_session(session);
    co_return core::fail("ssh transport closed");
  }
  std::uint32_t reason = 0;
  auto opened = co_await target.open_session_channel(&reason);
  if (opened) co_return OwnedSshChannel(std::move(permit), std::move(*opened));
  // Checked before the reason code: an open that failed because the connection died must not lower
  // the session's channel capacity.
  if (!target.transport_open()) {
    co_await close_ssh_session(session);
    co_return core::fail("ssh transport closed");
  }
  const std::string text = core::failure_text(opened.error());
  if (reason == kOpenConnectFailed || reason == kOpenResourceShortage) {
    // The server carries no more channels than are open now: later opens wait for a slot.
    permit.release();
    // The refused open gives up its permit first so that it does not count itself: with 8 in use,
    // 7 remain and the capacity becomes 7. The floor of 1 lets later opens try even when nothing
    // else is open.
    session->set_channel_capacity(std::max<std::uint64_t>(1, session->channel_permits().in_use()));
    co_return core::fail("ssh.channel_capacity: " + text);
  }
  co_return std::move(opened).error();
}

core::Task<void> open_and_reply(std::shared_ptr<SshSession> session, ChannelPermit permit,
                                core::async::OneshotSender<core::Result<OwnedSshChannel>> reply) {
  auto job = run_channel_open_task(std::move(session), std::move(permit));
  auto result = co_await std::move(job);
  // A caller that is gone lets the channel go here, which closes it.
  reply.send(std::move(result));
}

}  // namespace

OwnedSshChannel::OwnedSshChannel(ChannelPermit permit, SshChannel channel)
    : permit_(std::move(permit)), channel_(std::move(channel)) {}

// A moved-from optional still counts as holding a value, so it is reset; otherwise the source's
// destructor would close the channel just handed over.
OwnedSshChannel::OwnedSshChannel(OwnedSshChannel&& o) noexcept
    : permit_(std::move(o.permit_)), channel_(std::move(o.channel_)) {
  o.channel_.reset();
}

OwnedSshChannel& OwnedSshChannel::operator=(OwnedSshChannel&& o) noexcept {
  // Without this check, assigning an owner to itself would close its own channel.
  if (this != &o) {
    release();
    permit_ = std::move(o.permit_);
    channel_ = std::move(o.channel_);
    o.channel_.reset();
  }
  return *this;
}

OwnedSshChannel::~OwnedSshChannel() { release(); }

void OwnedSshChannel::release() { release_in_task(channel_, permit_); }

SshChannel& OwnedSshChannel::channel() {
  if (!channel_) stop("owned SSH channel");
  return *channel_;
}

// Hands the permit to the caller, so the slot stays taken between two channels. The owner is used
// again after the awaits and must outlive the task.
core::Task<ChannelPermit> OwnedSshChannel::close_keeping_slot(bool wait_for_server) {
  if (channel_) {
    SshChannel channel = std::move(*channel_);
    channel_.reset();
    co_await channel.close();
    if (wait_for_server) co_await channel.wait_closed();
  }
  co_return std::move(permit_);
}

// The permit stays behind: destroying this owner frees the slot at once, even while the taken
// channel is open.
SshChannel OwnedSshChannel::take_channel() {
  if (!channel_) stop("owned SSH channel");
  SshChannel out = std::move(*channel_);
  channel_.reset();
  return out;
}

OwnedSshChannelWriter::OwnedSshChannelWriter(ChannelPermit permit, SshChannel writer)
    : permit_(std::move(permit)), writer_(std::move(writer)) {}

OwnedSshChannelWriter::OwnedSshChannelWriter(OwnedSshChannelWriter&& o) noexcept
    : permit_(std::move(o.permit_)), writer_(std::move(o.writer_)) {
  o.writer_.reset();
}

OwnedSshChannelWriter& OwnedSshChannelWriter::operator=(OwnedSshChannelWriter&& o) noexcept {
  if (this != &o) {
    release();
    permit_ = std::move(o.permit_);
    writer_ = std::move(o.writer_);
    o.writer_.reset();
  }
  return *this;
}

OwnedSshChannelWriter::~OwnedSshChannelWriter() { release(); }

void OwnedSshChannelWriter::release() { release_in_task(writer_, permit_); }

SshChannel& OwnedSshChannelWriter::writer() {
  if (!writer_) stop("owned SSH channel writer");
  return *writer_;
}

// Copies the handle before moving it, so both halves refer to one channel. The permit goes with
// the writer, whose destruction closes the channel, so whoever reads must keep the writer alive
// meanwhile.
std::pair<SshChannel, OwnedSshChannelWriter> owned_channel_writer(OwnedSshChannel owned) {
  if (!owned.channel_) stop("owned SSH channel");
  SshChannel reader = *owned.channel_;
  SshChannel writer = std::move(*owned.channel_);
  owned.channel_.reset();
  return {std::move(reader), OwnedSshChannelWriter(std::move(owned.permit_), std::move(writer))};
}

core::Task<core::Result<OwnedSshChannel>> open_owned_ssh_channel(std::shared_ptr<SshSession> session) {
  auto permit = co_await session->channel_permits().acquire();
  if (!permit) co_return core::fail("ssh transport closed");
  auto job = request_ssh_channel(std::move(session), std::move(*permit));
  co_return co_await std::move(job);
}

// The open runs in its own task so that a caller dropped while waiting, such as a timed-out
// command, does not break it off halfway with the permit in hand.
core::Task<core::Result<OwnedSshChannel>> request_ssh_channel(std::shared_ptr<SshSession> session,
                                                             ChannelPermit permit) {
  auto [sender, receiver] = core::async::make_oneshot<core::Result<OwnedSshChannel>>();
  auto job = open_and_reply(std::move(session), std::move(permit), std::move(sender));
  core::spawn_task(std::move(job), "ssh channel open");
  auto [status, value] = co_await receiver.receive_status();
  // No value means the task ended without reaching reply.send, for example through an exception.
  if (!value)
    co_return core::fail(std::string("ssh channel open task failed: ") +
                         (status == core::async::OneshotStatus::Cancelled ? "cancelled" : "ended without a result"));
  co_return std::move(*value);
}

core::Task<core::Result<OwnedSshChannel, ChannelStartFailure>> start_ssh_channel(std::shared_ptr<SshSession> session,
                                                                                 ChannelPermit permit,
                                                                                 ChannelStart start) {
  // One permit is carried through all attempts, moved out for each open and refilled at the end of
  // the pass, so no other waiter takes the slot in between. If the limit were 3, the third unused
  // close would end the loop without a fourth open.
  for (int attempt = 1;; ++attempt) {
    auto opening = request_ssh_channel(session, std::move(permit));
    auto opened = co_await std::move(opening);
    if (!opened) co_return ChannelStartFailure{false, std::move(opened).error()};
    // The task may refer to the channel inside `opened`, so it has to finish before that owner is
    // moved or closed.
    auto starting = start(opened->channel());
    auto started = co_await std::move(starting);
    if (started) co_return std::move(*opened);
    // Any other failure is final, for example a refused request; leaving here destroys `opened`,
    // which closes the channel and then frees its slot.
    if (!opened->channel().closed_unused()) co_return ChannelStartFailure{true, std::move(started).error()};
    if (attempt == kFreshChannelAttempts)
      co_return ChannelStartFailure{true, core::fail("the server closed each new channel before it answered (" +
                                                     std::to_string(attempt) + " in a row)")};
    // The server has closed the channel already: the slot is free at once.
    auto closing = opened->close_keeping_slot(false);
    permit = co_await std::move(closing);
  }
}

core::Task<core::Result<OwnedSshChannel, ChannelStartFailure>> start_owned_ssh_channel(
    std::shared_ptr<SshSession> session, ChannelStart start) {
  auto permit = co_await session->channel_permits().acquire();
  // Marked as not opened, so exec_start_failure words it as a failed open and not as a failed
  // command.
  if (!permit) co_return ChannelStartFailure{false, core::fail("ssh transport closed")};
  auto job = start_ssh_channel(std::move(session), std::move(*permit), std::move(start));
  co_return co_await std::move(job);
}

}  // namespace pallex::ssh
