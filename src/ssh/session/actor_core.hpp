#pragma once
// Inside a connection's actor: its state, the state of each channel it
// carries, and how code on the strand waits for the server. Only for
// ssh/session's own sources.
//
// Everything marked "strand" is touched only on the connection's strand.

#include "core/async/async_mutex.hpp"
#include "core/async/bounded_queue.hpp"
#include "core/async/notifier.hpp"
#include "core/async/wake_signal.hpp"
#include "core/async/watch.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/channel.hpp"
#include "ssh/session/connection_actor.hpp"
#include "ssh/transport/connection.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pallex::ssh {

namespace detail {

struct ChannelState {
  explicit ChannelState(std::shared_ptr<ConnectionActor::Core> c) : core(std::move(c)) {}
  ~ChannelState();  // on the strand (see make_channel_state)

  const std::shared_ptr<ConnectionActor::Core> core;
  // strand: the libssh channel; null once freed (closed by us, or the transport ended).
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};

  // Filled by the actor while it has room, read by the owner from any thread.
  core::async::BoundedQueue<ChannelMessage> inbox{kChannelInboxMessages};
  // Set by the actor when the inbox was full; the reader then wakes the actor.
  std::atomic<bool> stalled{false};
  // The server closed the channel or the transport ended.
  std::atomic<bool> remote_gone{false};
  // The server's close arrived.
  std::atomic<bool> close_received{false};
  // The server answered a request on the channel or sent something on it: it
  // has done something with the channel.
  std::atomic<bool> answered{false};

  // strand: what arrived after the data, in arrival order, delivered once the data is out.
  std::vector<ChannelMessage> tail;
  // strand: data taken out of libssh since the receive window was last topped
  // up; it starts full so that the first read sets the window.
  std::size_t taken_since_top_up = kChannelWindowTopUp;
  bool finished = false;        // strand: the inbox is closed
  bool eof_sent = false;        // strand
  bool close_sent = false;      // strand
};

// A channel state whose last reference is dropped on the strand.
std::shared_ptr<ChannelState> make_channel_state(const std::shared_ptr<ConnectionActor::Core>& core,
                                                 ssh_channel channel);

}  // namespace detail

struct ConnectionActor::Core : std::enable_shared_from_this<ConnectionActor::Core> {
  explicit Core(std::shared_ptr<SshConnection> c);
  ~Core();

  const std::shared_ptr<SshConnection> connection;
  const SshConnection::Strand strand;
  // The longest command the server takes in one exec request (its identification says).
  const std::size_t max_exec_command;

  // strand
  ssh_event event = nullptr;
  ssh_counter_struct raw_counter{};
  ssh_counter_struct session_counter{};
  ssh_callbacks_struct session_callbacks{};
  std::vector<std::weak_ptr<detail::ChannelState>> channels;
  std::uint64_t last_rx_bytes = 0;
  // The bytes read from the server so far, for readers on any thread.
  std::atomic<std::uint64_t> heard_bytes{0};
  std::chrono::steady_clock::time_point last_rx_change = std::chrono::steady_clock::now();
  bool probe_running = false;
  // A global request whose caller gave up before the answer: driven to its end
  // before the next one, so the answer is not taken for the next one's.
  std::function<int()> stale_global;
  bool disconnected = false;

  // Set when the transport is gone (failed, silent peer) or disconnected; never cleared.
  std::atomic<bool> ended{false};
  core::async::WatchSender<bool> lost{false};

  // A wake for the actor: a reader made room, a writer queued output, a caller waits for a reply.
  core::async::WakeSignal wake;
  // Rounds of the actor: each one read what the socket had and served the channels.
  std::mutex round_mutex;
  core::async::Notifier round_notifier;
  std::uint64_t round = 0;

  // One global request at a time; one channel open at a time.
  core::async::AsyncMutex global_lock;
  core::async::AsyncMutex open_lock;

  // The handler slot.
  mutable std::mutex slot_mutex;
  std::weak_ptr<SshSession> session;

  // ---- strand helpers ----
  ssh_session handle() const { return connection->handle(); }
  // Waits for the next round of the actor (waking it), or until `deadline`; false at the deadline.
  core::Task<bool> next_round(std::chrono::steady_clock::time_point deadline);
  // Calls `step` until it stops saying SSH_AGAIN, a round apart; SSH_AGAIN when the deadline passed,
  // SSH_ERROR when the transport ended meanwhile.
  template <class Step>
  core::Task<int> drive(Step& step, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (ended.load()) co_return SSH_ERROR;
      const int rc = step();
      if (rc != SSH_AGAIN) {
        if (rc == SSH_ERROR) (void)ended_after_failure();
        wake.notify();
        co_return rc;
      }
      if (!co_await next_round(deadline)) co_return SSH_AGAIN;
    }
  }
  // Marks the transport gone: every channel ends, waiters are released.
  void end_transport(bool lost_peer);
  // After a libssh call failed: ends the transport when libssh found the
  // connection gone, so that whoever hears of the failure already sees the
  // transport closed. True when it is.
  bool ended_after_failure();
  // Takes a channel into the actor's care.
  void adopt(const std::shared_ptr<detail::ChannelState>& state);
};

// Runs `task` on the actor's strand from any executor.
template <class T>
core::Task<T> on_strand(const std::shared_ptr<ConnectionActor::Core>& core, core::Task<T> task) {
  return core::run_on(core->strand, std::move(task));
}

}  // namespace pallex::ssh
