#pragma once
// A channel owned by one operation (an exec, an exec stream, an SFTP client)
// together with its slot of the session's channel capacity. Letting go of it
// closes the channel in a spawned task and only then gives the slot back.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/session/channel.hpp"
#include "ssh/session/channel_capacity.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace pallex::ssh {

class SshSession;
class OwnedSshChannelWriter;

class OwnedSshChannel {
 public:
  OwnedSshChannel(ChannelPermit permit, SshChannel channel);
  OwnedSshChannel(OwnedSshChannel&& o) noexcept;
  OwnedSshChannel& operator=(OwnedSshChannel&& o) noexcept;
  ~OwnedSshChannel();

  // The channel; a programming error (stops with "owned SSH channel") once taken.
  SshChannel& channel();
  // Moves the channel out; the slot is then given back when this is dropped.
  SshChannel take_channel();
  // Closes the channel, waits until the server has closed it too (within the
  // channel-request time limit; not at all for a server that may never close
  // a channel whose request it refused) and hands the slot on, for another channel.
  core::Task<ChannelPermit> close_keeping_slot(bool wait_for_server = true);

 private:
  friend std::pair<SshChannel, OwnedSshChannelWriter> owned_channel_writer(OwnedSshChannel owned);
  void release();
  ChannelPermit permit_;
  std::optional<SshChannel> channel_;
};

// The writing side of a split owned channel, holding the slot.
class OwnedSshChannelWriter {
 public:
  OwnedSshChannelWriter(ChannelPermit permit, SshChannel writer);
  OwnedSshChannelWriter(OwnedSshChannelWriter&& o) noexcept;
  OwnedSshChannelWriter& operator=(OwnedSshChannelWriter&& o) noexcept;
  ~OwnedSshChannelWriter();

  // The writing half; a programming error (stops with "owned SSH channel writer") once taken.
  SshChannel& writer();

 private:
  void release();
  ChannelPermit permit_;
  std::optional<SshChannel> writer_;
};

// Splits an owned channel into its reading half (returned alone) and the
// writer, which keeps the slot. Stops with "owned SSH channel" when taken.
std::pair<SshChannel, OwnedSshChannelWriter> owned_channel_writer(OwnedSshChannel owned);

// Waits without limit for a slot of the session ("ssh transport closed" when
// the session closes meanwhile), then `request_ssh_channel`.
core::Task<core::Result<OwnedSshChannel>> open_owned_ssh_channel(std::shared_ptr<SshSession> session);

// The requests that start what a new channel carries (a pty and a command, a
// subsystem), made right after it opens; it may be called again for another channel.
using ChannelStart = std::function<core::Task<core::Result<void>>(SshChannel&)>;

// Why a channel could not be opened and started: the open's own failure
// (`opened` false, as `request_ssh_channel` names it) or the start's.
struct ChannelStartFailure {
  bool opened = false;
  core::AppError error;
};

// Opens a channel and starts it. Some servers close a session channel that
// runs no program yet whenever a program of another channel of the
// connection ends (dropbear does): a channel that the server closed before it
// answered any start request carried nothing out, so another one is opened
// on the same slot and started again, up to kFreshChannelAttempts channels.
core::Task<core::Result<OwnedSshChannel, ChannelStartFailure>> start_ssh_channel(std::shared_ptr<SshSession> session,
                                                                                 ChannelPermit permit,
                                                                                 ChannelStart start);
// The same once a slot of the session is free (as `open_owned_ssh_channel`).
core::Task<core::Result<OwnedSshChannel, ChannelStartFailure>> start_owned_ssh_channel(
    std::shared_ptr<SshSession> session, ChannelStart start);

// Opens a session channel with a slot already taken. The open runs in a task of
// its own to its end, even when the caller stops waiting (a channel opened for
// a caller that is gone is closed again). Failures:
//   "ssh transport closed" (the session is closing or its transport is gone; the session is closed),
//   "ssh.channel_capacity: <library text>" when the server refused for lack of
//   resources (reason 2 or 4): the session's capacity is lowered to the
//   channels it carries now, so later opens wait for a slot instead;
//   the library's text for any other refusal or failure.
core::Task<core::Result<OwnedSshChannel>> request_ssh_channel(std::shared_ptr<SshSession> session,
                                                             ChannelPermit permit);

}  // namespace pallex::ssh
