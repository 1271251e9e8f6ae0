#include "ssh/session/connection_actor.hpp"

#include "core/async/timeout.hpp"
#include "platform/read_ahead.hpp"
#include "ssh/libssh_error.hpp"
#include "ssh/session/actor_core.hpp"
#include "ssh/session/client_handler_hooks.hpp"
#include "ssh/session/request_limits.hpp"
#include "ssh/session/ssh_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libssh/server.h>

#include <sys/ioctl.h>

#include <cstdio>
#include <regex>

namespace pallex::ssh {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The keepalive probe: a cancel-tcpip-forward for a listener that cannot
// exist. Unlike keepalive@openssh.com, whose answer libssh hides, its answer
// is seen, so the single pending-reply slot is known to be free again.
constexpr const char* kKeepaliveProbeHost = "keepalive.invalid";
// A wait for the server's next bytes looks at the count this often.
constexpr std::chrono::milliseconds kHearPoll{20};

// ---- libssh callbacks of the channels, on the strand inside a libssh call ----

void on_channel_eof(ssh_session, ssh_channel, void* userdata) {
  static_cast<detail::ChannelState*>(userdata)->tail.push_back(ChannelEof{});
}

void on_channel_close(ssh_session, ssh_channel, void* userdata) {
  auto* st = static_cast<detail::ChannelState*>(userdata);
  st->close_received = true;
  st->remote_gone.store(true);
}

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  auto* st = static_cast<detail::ChannelState*>(userdata);
  st->answered.store(true);
  st->tail.push_back(ChannelExitStatus{status});
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char*,
                    void* userdata) {
  auto* st = static_cast<detail::ChannelState*>(userdata);
  st->answered.store(true);
  st->tail.push_back(ChannelExitSignal{signal ? signal : "", core != 0, errmsg ? errmsg : ""});
}

void install_channel_callbacks(detail::ChannelState& st) {
  st.callbacks = {};
  ssh_callbacks_init(&st.callbacks);
  st.callbacks.userdata = &st;
  st.callbacks.channel_eof_function = on_channel_eof;
  st.callbacks.channel_close_function = on_channel_close;
  st.callbacks.channel_exit_status_function = on_exit_status;
  st.callbacks.channel_exit_signal_function = on_exit_signal;
  ssh_set_channel_callbacks(st.channel, &st.callbacks);
}

// ---- the server's own channel opens ----

int on_message(ssh_session, ssh_message message, void* userdata) {
  auto* core = static_cast<ConnectionActor::Core*>(userdata);
  if (ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(message) != SSH_CHANNEL_FORWARDED_TCPIP)
    return 1;  // libssh answers with its default (a refusal)
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard lock(core->slot_mutex);
    session = core->session.lock();
  }
  auto hook = forwarded_tcpip_hook();
  if (!session || session->closing() || !hook) return 1;
  const char* dest = ssh_message_channel_request_open_destination(message);
  const char* orig = ssh_message_channel_request_open_originator(message);
  ForwardedTcpipOpen open{dest ? dest : "", static_cast<std::uint16_t>(ssh_message_channel_request_open_destination_port(message)),
                          orig ? orig : "", static_cast<std::uint16_t>(ssh_message_channel_request_open_originator_port(message))};
  auto decision = hook(session, open);
  if (!decision.on_accepted) return 1;
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
  if (!channel) return 0;
  auto st = detail::make_channel_state(core->shared_from_this(), channel);
  core->adopt(st);
  decision.on_accepted(SshChannel(st));
  return 0;
}

ssh_channel on_agent_channel_open(ssh_session handle, void* userdata) {
  auto* core = static_cast<ConnectionActor::Core*>(userdata);
  std::shared_ptr<SshSession> session;
  {
    std::lock_guard lock(core->slot_mutex);
    session = core->session.lock();
  }
  auto hook = agent_channel_hook();
  if (!session || session->closing() || !hook) return nullptr;
  auto decision = hook(session);
  if (!decision.on_accepted) return nullptr;
  ssh_channel channel = ssh_channel_new(handle);
  if (!channel) return nullptr;
  auto st = detail::make_channel_state(core->shared_from_this(), channel);
  core->adopt(st);
  // libssh confirms the channel once this returns; the owner gets it after that.
  asio::post(core->strand, [st, f = std::move(decision.on_accepted)] { f(SshChannel(st)); });
  return channel;
}

// ---- moving data into the inboxes ----

bool inbox_has_room(detail::ChannelState& st) {
  if (st.inbox.size() < kChannelInboxMessages) return true;
  // Say so before the last look, so a reader that takes an item now wakes us.
  st.stalled.store(true);
  return st.inbox.size() < kChannelInboxMessages;
}

void finish_stream(detail::ChannelState& st) {
  if (st.finished) return;
  st.finished = true;
  st.remote_gone.store(true);
  st.inbox.close();
}

// Takes at most kChannelReadChunk of the channel's data out of libssh, straight
// into `out` (the message that carries it on); 0 when libssh holds none.
// libssh raises a channel's receive window only as far as a read asks for, and
// a read that asks for more than is buffered plus the window first sends a
// window adjust up to that count. So when what is buffered fits one chunk and
// enough was taken since the last top-up, the read asks for the whole
// kChannelReceiveWindow: libssh then hands over what is buffered (it reads no
// packets while it holds data, so no more than `out` holds) and sets the
// window to the rest.
int read_channel_data(detail::ChannelState& st, std::string& out) {
  const int buffered = ssh_channel_poll(st.channel, 0);  // reads packets only when it holds nothing
  if (buffered <= 0) return buffered == SSH_ERROR ? SSH_ERROR : 0;
  const auto held = static_cast<std::size_t>(buffered);
  const std::size_t take = std::min(held, kChannelReadChunk);
  std::uint32_t count = static_cast<std::uint32_t>(take);
  const bool top_up = held <= kChannelReadChunk && st.taken_since_top_up + held >= kChannelWindowTopUp;
  if (top_up) count = std::max<std::uint32_t>(kChannelReceiveWindow, count);
  out.resize(take);
  const int n = ssh_channel_read_timeout(st.channel, out.data(), count, 0, 0);
  if (n <= 0) return n;
  out.resize(static_cast<std::size_t>(n));
  st.taken_since_top_up = top_up ? static_cast<std::size_t>(n) : st.taken_since_top_up + static_cast<std::size_t>(n);
  return n;
}

// The same for standard error, which needs no window of its own: what libssh
// holds, up to a chunk. Like every read, it may take further packets in.
int read_channel_stderr(detail::ChannelState& st, std::string& out) {
  const int buffered = ssh_channel_poll(st.channel, 1);
  if (buffered <= 0) return buffered == SSH_ERROR ? SSH_ERROR : 0;
  out.resize(std::min(static_cast<std::size_t>(buffered), kChannelReadChunk));
  const int n = ssh_channel_read_nonblocking(st.channel, out.data(), static_cast<std::uint32_t>(out.size()), 1);
  if (n > 0) out.resize(static_cast<std::size_t>(n));
  return n;
}

// Moves what libssh holds for the channel into its inbox while there is room.
void serve_channel(detail::ChannelState& st) {
  if (st.finished || !st.channel) return;
  bool drained = false;
  while (inbox_has_room(st)) {
    const auto tail_before = st.tail.size();
    std::string bytes;
    if (read_channel_data(st, bytes) > 0) {
      st.answered.store(true);
      st.inbox.try_send(ChannelData{std::move(bytes)});
      continue;
    }
    if (read_channel_stderr(st, bytes) > 0) {
      st.answered.store(true);
      st.inbox.try_send(ChannelExtendedData{1, std::move(bytes)});
      continue;
    }
    // Each read may take further packets in: the standard-error read may have
    // brought the last data in together with the end of data. Only a pass that
    // brought no end in proves both buffers empty before the end goes out.
    if (st.tail.size() != tail_before) continue;
    drained = true;
    break;
  }
  if (!drained) return;
  // Everything that arrived before these is out: end of data, exit status or signal, then close.
  std::size_t sent = 0;
  while (sent < st.tail.size() && inbox_has_room(st)) st.inbox.try_send(std::move(st.tail[sent++]));
  st.tail.erase(st.tail.begin(), st.tail.begin() + static_cast<std::ptrdiff_t>(sent));
  if (st.tail.empty() && st.close_received && inbox_has_room(st)) {
    st.inbox.try_send(ChannelClose{});
    finish_stream(st);
  }
}

enum class PumpResult { Idle, More, Failed };

bool connection_lost(ssh_session s) {
  return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s) == 0;
}

// Reads of libssh's size that the bytes waiting for it fill (in the socket, and
// read ahead from it); 0 when none wait.
int reads_waiting(ConnectionActor::Core& c) {
  int in_socket = 0;
  if (::ioctl(c.connection->native_handle(), FIONREAD, &in_socket) != 0 || in_socket < 0) in_socket = 0;
  const std::size_t bytes = static_cast<std::size_t>(in_socket) + platform::read_ahead_buffered(ssh_get_fd(c.handle()));
  return static_cast<int>((bytes + kLibsshSocketRead - 1) / kLibsshSocketRead);
}

PumpResult pump(ConnectionActor::Core& c) {
  bool more = false;
  int i = 0;
  // Reads known to find bytes in the socket, learned when a poll took no whole packet in.
  int known = 0;
  for (; i < kActorReadBurst; ++i) {
    const auto in_before = c.raw_counter.in_bytes;
    const int rc = ssh_event_dopoll(c.event, 0);
    if (rc == SSH_AGAIN) break;
    if (rc == SSH_ERROR) break;
    // libssh counts a packet's bytes once the packet is whole: a poll that
    // counted none read part of a packet, or only flushed output. Poll on
    // while the socket still holds bytes (a 32 KiB packet takes eight reads),
    // but not when it holds none: that would spin while a writer waits for
    // the strand.
    if (c.raw_counter.in_bytes != in_before) continue;
    if (--known > 0) continue;
    known = reads_waiting(c);
    if (known == 0) break;
  }
  if (i == kActorReadBurst) more = true;
  if (connection_lost(c.handle())) return PumpResult::Failed;
  const auto before = c.raw_counter.in_bytes;
  // Reading one channel may take packets for others off the socket, a
  // server's channel open among them, which adds to `channels` (adopt): walk
  // by index over the ones there now (a new one is served next round), then
  // drop the ended ones.
  const std::size_t count = c.channels.size();
  for (std::size_t k = 0; k < count; ++k)
    if (auto st = c.channels[k].lock()) serve_channel(*st);
  std::erase_if(c.channels, [](const std::weak_ptr<detail::ChannelState>& w) { return w.expired(); });
  // A read of a channel may have taken packets for others off the socket.
  if (c.raw_counter.in_bytes != before) more = true;
  return more ? PumpResult::More : PumpResult::Idle;
}

core::Task<void> keepalive_probe(std::shared_ptr<ConnectionActor::Core> c);

core::Task<void> run_actor(std::shared_ptr<ConnectionActor::Core> c) {
  using namespace asio::experimental::awaitable_operators;
  bool waited_for_write = false;
  std::uint64_t out_bytes_at_wait = 0;
  while (!c->ended.load()) {
    const auto result = pump(*c);
    {
      std::vector<std::shared_ptr<core::async::WakeChannel>> waiters;
      {
        std::lock_guard lock(c->round_mutex);
        ++c->round;
        waiters = c->round_notifier.take_locked();
      }
      core::async::Notifier::wake(waiters);
    }
    if (result == PumpResult::Failed) {
      c->end_transport(true);
      break;
    }
    // Dead-peer detection: any byte from the server counts as a sign of life.
    const auto now = Clock::now();
    if (c->raw_counter.in_bytes != c->last_rx_bytes) {
      c->last_rx_bytes = c->raw_counter.in_bytes;
      c->last_rx_change = now;
      c->heard_bytes.store(c->last_rx_bytes);
    }
    const auto& timing = ssh_timing();
    if (now - c->last_rx_change >= timing.dead_peer_silence) {
      c->end_transport(true);
      break;
    }
    if (now - c->last_rx_change >= timing.keepalive_interval && !c->probe_running) {
      c->probe_running = true;
      asio::co_spawn(c->strand, keepalive_probe(c), asio::detached);
    }
    if (result == PumpResult::More) {
      co_await asio::post(c->strand, asio::use_awaitable);  // let the strand's other work in
      continue;
    }
    if (c->wake.try_take()) continue;
    // Bytes read ahead for libssh wake no wait for the socket.
    if (c->connection->input_read_ahead()) continue;

    const auto next_check = c->last_rx_change + (now - c->last_rx_change >= timing.keepalive_interval
                                                     ? timing.dead_peer_silence
                                                     : timing.keepalive_interval);
    asio::steady_timer timer(c->strand, next_check);
    // libssh can leave its write-pending flag set with nothing left to write:
    // wait for writability again only when the last such wait moved bytes.
    const bool pending = (ssh_get_poll_flags(c->handle()) & SSH_WRITE_PENDING) != 0;
    const bool want_write = pending && !(waited_for_write && c->raw_counter.out_bytes == out_bytes_at_wait);
    waited_for_write = want_write;
    out_bytes_at_wait = c->raw_counter.out_bytes;
    auto& conn = *c->connection;
    // No branch throws when it loses the race (see SshConnection::wait_io).
    constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code socket_error;
    if (want_write) {
      auto r = co_await (conn.wait_readable() || conn.wait_writable() || c->wake.wait() || timer.async_wait(no_throw));
      if (r.index() == 0) socket_error = std::get<0>(r);
      if (r.index() == 1) socket_error = std::get<1>(r);
    } else {
      auto r = co_await (conn.wait_readable() || c->wake.wait() || timer.async_wait(no_throw));
      if (r.index() == 0) socket_error = std::get<0>(r);
    }
    // The socket cannot be waited for any more (its descriptor is gone).
    if (socket_error && socket_error != asio::error::operation_aborted) {
      c->end_transport(true);
      break;
    }
  }
  if (c->event) {
    ssh_event_remove_session(c->event, c->handle());
    ssh_event_free(c->event);
    c->event = nullptr;
  }
}

// Drives a global request left unanswered by a caller that gave up, so the
// pending-reply slot is free for the next one.
core::Task<void> settle_stale_global(ConnectionActor::Core& c) {
  if (!c.stale_global) co_return;
  auto step = std::move(c.stale_global);
  c.stale_global = nullptr;
  const auto deadline = Clock::now() + ssh_timing().global_request;
  const int rc = co_await c.drive(step, deadline);
  if (rc == SSH_AGAIN) c.stale_global = std::move(step);
}

core::Task<void> keepalive_probe(std::shared_ptr<ConnectionActor::Core> c) {
  auto guard = co_await c->global_lock.lock();
  if (!c->ended.load()) {
    co_await settle_stale_global(*c);
    if (!c->stale_global) {
      std::function<int()> step = [h = c->handle()] { return ssh_channel_cancel_forward(h, kKeepaliveProbeHost, 0); };
      const auto deadline = Clock::now() + ssh_timing().dead_peer_silence;
      const int rc = co_await c->drive(step, deadline);
      if (rc == SSH_AGAIN) c->stale_global = std::move(step);
    }
  }
  c->probe_running = false;
}

std::optional<std::uint32_t> refusal_reason(const std::string& text) {
  static const std::regex pattern(R"(error \((\d+)\))");
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(m[1].str()));
}

struct DirectTcpip {
  std::string host;
  std::uint16_t port;
  std::string originator_host;
  std::uint16_t originator_port;
};

core::Task<core::Result<SshChannel>> open_on_strand(std::shared_ptr<ConnectionActor::Core> c,
                                                    std::optional<DirectTcpip> direct, std::uint32_t* reason) {
  auto guard = co_await c->open_lock.lock();
  const auto deadline = Clock::now() + ssh_timing().channel_open;
  for (int attempt = 1;; ++attempt) {
    if (c->ended.load()) co_return core::fail("ssh transport closed");
    ssh_channel channel = ssh_channel_new(c->handle());
    if (!channel) co_return core::fail(std::string("cannot create a channel: ") + libssh_error(c->handle()));
    auto st = detail::make_channel_state(c, channel);
    install_channel_callbacks(*st);
    auto step = [&] {
      if (!st->channel) return SSH_ERROR;
      if (direct)
        return ssh_channel_open_forward(st->channel, direct->host.c_str(), direct->port,
                                        direct->originator_host.c_str(), direct->originator_port);
      return ssh_channel_open_session(st->channel);
    };
    const int rc = co_await c->drive(step, deadline);
    if (rc == SSH_OK) {
      c->adopt(st);
      co_return SshChannel(st);
    }
    if (rc == SSH_AGAIN) co_return core::fail("channel open timed out");
    if (c->ended.load()) co_return core::fail("ssh transport closed");
    // The server confirmed the open and closed the channel at once, both
    // before libssh was asked again (which then fails without a word): nothing
    // was asked of that channel, so another one is opened. (dropbear closes
    // every session channel that runs no program yet whenever a program of
    // another channel of the connection ends.)
    if (st->close_received.load()) {
      if (attempt < kFreshChannelAttempts) continue;
      co_return core::fail("channel open failed: the server closed each new channel as it opened it (" +
                           std::to_string(attempt) + " in a row)");
    }
    // The refusal's reason exists only in this text: read it before another call replaces it.
    std::string text = libssh_error(c->handle());
    if (reason) *reason = refusal_reason(text).value_or(0);
    // libssh names a refusal itself ("Channel opening failure: ..."); anything else says what failed here.
    if (!text.starts_with("Channel opening failure")) text = "channel open failed: " + text;
    co_return core::fail(text);
  }
}

}  // namespace

// ---- channel state ----

namespace detail {

ChannelState::~ChannelState() {
  // A channel whose last handle went off the strand is deleted by a posted job;
  // a disconnect that ran before it found no live state to forget, and libssh
  // has freed the channel with the session's others.
  if (!channel || core->disconnected) return;
  run_libssh_teardown([this] {
    ssh_remove_channel_callbacks(channel, &callbacks);
    if (!core->ended.load() && ssh_channel_is_open(channel)) ssh_channel_close(channel);
    ssh_channel_free(channel);
  });
  channel = nullptr;
  core->wake.notify();
}

std::shared_ptr<ChannelState> make_channel_state(const std::shared_ptr<ConnectionActor::Core>& core,
                                                 ssh_channel channel) {
  auto* raw = new ChannelState(core);
  raw->channel = channel;
  auto strand = core->strand;
  // The libssh channel is freed on the strand, whoever lets go last.
  return std::shared_ptr<ChannelState>(raw, [strand](ChannelState* s) { asio::dispatch(strand, [s] { delete s; }); });
}

}  // namespace detail

// ---- the core ----

namespace {
std::size_t exec_limit_of(ssh_session handle) {
  const char* banner = ssh_get_serverbanner(handle);
  return max_exec_command_bytes(banner ? banner : "");
}
}  // namespace

ConnectionActor::Core::Core(std::shared_ptr<SshConnection> c)
    : connection(std::move(c)), strand(connection->strand()), max_exec_command(exec_limit_of(connection->handle())) {}

ConnectionActor::Core::~Core() = default;

core::Task<bool> ConnectionActor::Core::next_round(Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t seen;
  {
    std::lock_guard lock(round_mutex);
    seen = round;
  }
  asio::steady_timer timer(strand, deadline);
  auto r = co_await (core::async::wait_until(
                         round_mutex, round_notifier, [&]() -> int { return (round != seen || ended.load()) ? 1 : 0; },
                         -1) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A cancelled wait (the caller gave up) counts as the deadline.
  co_return r.index() == 0 && std::get<0>(r) == 1;
}

bool ConnectionActor::Core::ended_after_failure() {
  if (!ended.load() && connection_lost(handle())) end_transport(true);
  return ended.load();
}

void ConnectionActor::Core::end_transport(bool lost_peer) {
  if (ended.exchange(true)) return;
  for (auto& weak : channels) {
    if (auto st = weak.lock()) {
      // What already arrived stays readable; the stream then ends.
      for (auto& m : st->tail) st->inbox.try_send(std::move(m));
      st->tail.clear();
      finish_stream(*st);
    }
  }
  if (lost_peer) lost.send(true);
  std::vector<std::shared_ptr<core::async::WakeChannel>> waiters;
  {
    std::lock_guard lock(round_mutex);
    ++round;
    waiters = round_notifier.take_locked();
  }
  core::async::Notifier::wake(waiters);
  wake.notify();
}

void ConnectionActor::Core::adopt(const std::shared_ptr<detail::ChannelState>& state) {
  if (state->callbacks.size == 0) install_channel_callbacks(*state);
  channels.push_back(state);
  wake.notify();
}

// ---- the handle ----

std::shared_ptr<ConnectionActor> ConnectionActor::start(std::shared_ptr<SshConnection> connection) {
  auto c = std::make_shared<Core>(std::move(connection));
  auto actor = std::shared_ptr<ConnectionActor>(new ConnectionActor(c));
  asio::co_spawn(
      c->strand,
      [c]() -> core::Task<void> {
        ssh_session s = c->handle();
        ssh_set_counters(s, &c->session_counter, &c->raw_counter);
        c->last_rx_bytes = c->raw_counter.in_bytes;
        ssh_callbacks_init(&c->session_callbacks);
        c->session_callbacks.userdata = c.get();
        c->session_callbacks.channel_open_request_auth_agent_function = on_agent_channel_open;
        ssh_set_callbacks(s, &c->session_callbacks);
        ssh_set_message_callback(s, on_message, c.get());
        c->event = ssh_event_new();
        if (!c->event || ssh_event_add_session(c->event, s) != SSH_OK) {
          c->end_transport(true);
          co_return;
        }
        co_await run_actor(c);
      },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "[ssh] connection actor failed: %s\n", ex.what());
        }
      });
  return actor;
}

ConnectionActor::~ConnectionActor() {
  // Nobody can reach the connection any more: end it.
  auto c = core_;
  asio::co_spawn(c->strand, [c]() -> core::Task<void> { co_await ConnectionActor::disconnect_core(c); }, asio::detached);
}

std::size_t ConnectionActor::max_exec_command_bytes() const { return core_->max_exec_command; }

const std::string& ConnectionActor::host() const { return core_->connection->host(); }
std::uint16_t ConnectionActor::port() const { return core_->connection->port(); }

core::Task<core::Result<SshChannel>> ConnectionActor::open_session_channel(std::uint32_t* refusal_reason) {
  std::optional<DirectTcpip> none;
  auto job = core::run_on(core_->strand, open_on_strand(core_, std::move(none), refusal_reason));
  co_return co_await std::move(job);
}

core::Task<core::Result<SshChannel>> ConnectionActor::open_direct_tcpip(std::string host, std::uint16_t port,
                                                                        std::string originator_host,
                                                                        std::uint16_t originator_port,
                                                                        std::uint32_t* refusal_reason) {
  std::optional<DirectTcpip> d = DirectTcpip{std::move(host), port, std::move(originator_host), originator_port};
  auto job = core::run_on(core_->strand, open_on_strand(core_, std::move(d), refusal_reason));
  co_return co_await std::move(job);
}

namespace {

core::Task<core::Result<int>> global_request(std::shared_ptr<ConnectionActor::Core> c, std::string what,
                                             std::function<int()> step, std::chrono::milliseconds limit) {
  auto guard = co_await c->global_lock.lock();
  if (c->ended.load()) co_return core::fail("ssh transport closed");
  co_await settle_stale_global(*c);
  if (c->stale_global) co_return core::fail(what + " request timed out");
  const auto deadline = Clock::now() + limit;
  const int rc = co_await c->drive(step, deadline);
  if (rc == SSH_OK) co_return 0;
  if (rc == SSH_AGAIN) {
    c->stale_global = std::move(step);
    co_return core::fail(what + " request timed out");
  }
  if (c->ended.load()) co_return core::fail("ssh transport closed");
  co_return core::fail(what + " request failed: " + libssh_error(c->handle()));
}

}  // namespace

core::Task<core::Result<std::uint16_t>> ConnectionActor::request_remote_forward(
    std::string bind_host, std::uint16_t bind_port, std::optional<std::chrono::milliseconds> limit) {
  auto bound = std::make_shared<int>(0);
  auto c = core_;
  std::function<int()> step = [c, bind_host, bind_port, bound] {
    return ssh_channel_listen_forward(c->handle(), bind_host.c_str(), bind_port, bound.get());
  };
  auto job = core::run_on(core_->strand, global_request(core_, "tcpip-forward", std::move(step),
                                                        limit.value_or(ssh_timing().global_request)));
  auto r = co_await std::move(job);
  if (!r) co_return std::move(r).error();
  // The server names the port only when it chose one; a port it chose must be a real one.
  if (bind_port != 0) co_return bind_port;
  if (*bound <= 0 || *bound > 0xFFFF) co_return core::fail("sshd returned invalid remote port: " + std::to_string(*bound));
  co_return static_cast<std::uint16_t>(*bound);
}

core::Task<core::Result<void>> ConnectionActor::cancel_remote_forward(std::string bind_host, std::uint16_t bound_port) {
  auto c = core_;
  std::function<int()> step = [c, bind_host, bound_port] {
    return ssh_channel_cancel_forward(c->handle(), bind_host.c_str(), bound_port);
  };
  auto job = core::run_on(core_->strand, global_request(core_, "cancel-tcpip-forward", std::move(step), ssh_timing().global_request));
  auto r = co_await std::move(job);
  if (!r) co_return std::move(r).error();
  co_return core::Result<void>{};
}

bool ConnectionActor::transport_open() const { return !core_->ended.load(); }

std::uint64_t ConnectionActor::bytes_heard() const { return core_->heard_bytes.load(); }

namespace {
core::Task<void> probe_unless_running(std::shared_ptr<ConnectionActor::Core> c) {
  if (c->probe_running || c->ended.load()) co_return;
  c->probe_running = true;
  co_await keepalive_probe(c);
}
}  // namespace

core::Task<bool> ConnectionActor::hear_from_peer(std::chrono::milliseconds limit) {
  auto c = core_;
  const std::uint64_t before = c->heard_bytes.load();
  const auto deadline = Clock::now() + limit;
  asio::co_spawn(c->strand, probe_unless_running(c), asio::detached);
  c->wake.notify();
  while (c->heard_bytes.load() == before) {
    const auto now = Clock::now();
    if (c->ended.load() || now >= deadline) co_return false;
    co_await core::async::sleep_for(std::min<Clock::duration>(deadline - now, kHearPoll));
  }
  co_return true;
}

core::async::WatchReceiver<bool> ConnectionActor::transport_lost() const { return core_->lost.subscribe(); }

core::Task<void> ConnectionActor::disconnect_core(std::shared_ptr<Core> c) {
  // On the strand.
  if (c->disconnected) co_return;
  c->disconnected = true;
  // libssh frees every channel when it disconnects: forget them first.
  for (auto& weak : c->channels) {
    if (auto st = weak.lock()) {
      if (st->channel) ssh_remove_channel_callbacks(st->channel, &st->callbacks);
      st->channel = nullptr;
    }
  }
  const bool was_open = !c->ended.load();
  c->end_transport(false);
  if (was_open) run_libssh_teardown([&c] { ssh_disconnect(c->handle()); });
  c->connection->force_close();
}

core::Task<void> ConnectionActor::disconnect() {
  auto c = core_;
  auto on_strand = [](std::shared_ptr<Core> c) -> core::Task<void> {
    auto job = asio::co_spawn(c->strand, disconnect_core(c), asio::use_awaitable);
    co_await std::move(job);
  };
  auto job = on_strand(c);
  const bool done = co_await core::async::with_timeout(std::move(job), ssh_timing().disconnect);
  if (!done) c->connection->force_close();
}

void ConnectionActor::set_session(const std::shared_ptr<SshSession>& session) {
  std::lock_guard lock(core_->slot_mutex);
  core_->session = session;
}

void ConnectionActor::clear_session() {
  std::lock_guard lock(core_->slot_mutex);
  core_->session.reset();
}

std::shared_ptr<SshSession> ConnectionActor::session() const {
  std::lock_guard lock(core_->slot_mutex);
  return core_->session.lock();
}

}  // namespace pallex::ssh
