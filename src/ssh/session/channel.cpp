#include "ssh/session/channel.hpp"

#include "ssh/libssh_error.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/actor_core.hpp"
#include "ssh/session/request_limits.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh {
namespace {

using Clock = std::chrono::steady_clock;
using State = std::shared_ptr<detail::ChannelState>;

// Why a channel can take no more requests or data, if it cannot.
std::optional<std::string> unusable(const detail::ChannelState& st) {
  if (st.core->ended.load()) return "ssh transport closed";
  if (!st.channel || st.remote_gone.load()) return "ssh channel closed";
  return std::nullopt;
}

// A channel request that wants the server's answer, on the strand.
core::Task<core::Result<void>> request_on_strand(State st, std::string what, std::function<int(ssh_channel)> step) {
  if (auto why = unusable(*st)) co_return core::fail(*why);
  auto& c = *st->core;
  // A server that has closed the channel answers nothing more on it (the
  // answer, the command's output and the close may all have come in at once).
  auto on_channel = [&] {
    if (!st->channel) return SSH_ERROR;
    const int rc = step(st->channel);
    return rc == SSH_AGAIN && st->close_received.load() ? SSH_ERROR : rc;
  };
  const auto deadline = Clock::now() + ssh_timing().channel_request;
  const int rc = co_await c.drive(on_channel, deadline);
  if (rc == SSH_OK) {
    st->answered.store(true);
    co_return core::Result<void>{};
  }
  if (rc == SSH_AGAIN) co_return core::fail(what + " request timed out");
  if (auto why = unusable(*st); why && c.ended.load()) co_return core::fail(*why);
  if (!st->channel || st->close_received.load()) co_return core::fail("ssh channel closed");
  st->answered.store(true);  // the server refused the request
  co_return core::fail(what + " request failed: " + libssh_error(c.handle()));
}

// True when `caller`, a coroutine's executor, is the channel's strand, so the
// coroutine resumes there after every wait (a bridge does). Running on the
// strand's thread at the moment is not enough: a coroutine of another executor
// can be resumed inline there and resume elsewhere after its next wait.
bool is_channel_strand(const State& st, const boost::asio::any_io_executor& caller) {
  return caller == boost::asio::any_io_executor(st->core->strand);
}

// Runs `task` on the channel's strand: in place when the caller belongs
// there, else with a hop over and back.
template <class T>
core::Task<T> on_channel_strand(const State& st, core::Task<T> task) {
  const auto caller = co_await boost::asio::this_coro::executor;
  if (is_channel_strand(st, caller)) co_return co_await std::move(task);
  auto job = core::run_on(st->core->strand, std::move(task));
  co_return co_await std::move(job);
}

core::Task<void> on_channel_strand(const State& st, core::Task<void> task) {
  const auto caller = co_await boost::asio::this_coro::executor;
  if (is_channel_strand(st, caller)) co_return co_await std::move(task);
  auto job = boost::asio::co_spawn(st->core->strand, std::move(task), boost::asio::use_awaitable);
  co_await std::move(job);
}

core::Task<core::Result<void>> request(State st, const char* what, std::function<int(ssh_channel)> step) {
  if (!st) co_return core::fail("ssh channel closed");
  auto job = on_channel_strand(st, request_on_strand(st, std::move(what), std::move(step)));
  co_return co_await std::move(job);
}

// Hands the bytes to libssh as the window allows.
core::Task<core::Result<void>> write_bytes_on_strand(const State& st, std::string_view bytes) {
  auto& c = *st->core;
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (auto why = unusable(*st)) co_return core::fail(*why);
    if (st->eof_sent) co_return core::fail("ssh channel closed");
    const std::uint32_t window = ssh_channel_window_size(st->channel);
    if (window > 0) {
      const auto before = c.raw_counter.in_bytes;
      const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - off, window));
      const int n = ssh_channel_write(st->channel, bytes.data() + off, len);
      if (n == SSH_ERROR) {
        (void)c.ended_after_failure();
        if (auto why = unusable(*st)) co_return core::fail(*why);
        co_return core::fail(std::string("ssh write failed: ") + libssh_error(c.handle()));
      }
      if (n > 0 || c.raw_counter.in_bytes != before) c.wake.notify();  // output queued, or packets read
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
    }
    // Wait for the server to open the window (or a re-key to finish).
    const auto no_limit = Clock::now() + std::chrono::hours(24 * 365);
    co_await c.next_round(no_limit);
  }
  co_return core::Result<void>{};
}

// Hands every part to libssh in order, a run of small ones joined (kChannelJoinedWriteMax);
// the parts stay untouched by their owner until this returns.
core::Task<core::Result<void>> write_parts_on_strand(State st, std::vector<std::string_view> parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size();) {
    std::size_t end = i + 1;
    std::size_t size = parts[i].size();
    while (end < parts.size() && size + parts[end].size() <= kChannelJoinedWriteMax) size += parts[end++].size();
    std::string_view bytes = parts[i];
    if (end - i > 1) {
      joined.clear();
      for (std::size_t k = i; k < end; ++k) joined.append(parts[k]);
      bytes = joined;
    }
    auto writing = write_bytes_on_strand(st, bytes);
    if (auto written = co_await std::move(writing); !written) co_return written;
    i = end;
  }
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> write_on_strand(State st, std::string bytes) {
  std::vector<std::string_view> parts{bytes};
  auto writing = write_parts_on_strand(std::move(st), std::move(parts));
  co_return co_await std::move(writing);
}

core::Task<core::Result<void>> eof_on_strand(State st) {
  if (auto why = unusable(*st)) co_return core::fail(*why);
  if (st->eof_sent) co_return core::Result<void>{};
  st->eof_sent = true;
  if (ssh_channel_send_eof(st->channel) == SSH_ERROR) {
    if (st->core->ended_after_failure()) co_return core::fail("ssh transport closed");
    co_return core::fail(std::string("ssh send eof failed: ") + libssh_error(st->core->handle()));
  }
  st->core->wake.notify();
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> signal_on_strand(State st, std::string name) {
  if (auto why = unusable(*st)) co_return core::fail(*why);
  if (ssh_channel_request_send_signal(st->channel, name.c_str()) == SSH_ERROR) {
    if (st->core->ended_after_failure()) co_return core::fail("ssh transport closed");
    co_return core::fail(std::string("ssh signal failed: ") + libssh_error(st->core->handle()));
  }
  st->core->wake.notify();
  co_return core::Result<void>{};
}

core::Task<void> close_on_strand(State st) {
  auto& c = *st->core;
  // The libssh channel stays until the last handle goes, so the server's own close is still seen.
  if (st->channel && !st->close_sent && !c.ended.load() && ssh_channel_is_open(st->channel)) {
    st->close_sent = true;
    ssh_channel_close(st->channel);
    c.wake.notify();
  }
  st->remote_gone.store(true);
  if (!st->finished) {
    st->finished = true;
    st->inbox.close();
  }
  co_return;
}

}  // namespace

SshChannel::SshChannel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

core::Task<core::Result<void>> SshChannel::request_exec(std::string command) {
  // Never sent: a server may end the whole connection for a request it cannot read.
  if (state_)
    if (auto too_long = exec_command_too_long(command.size(), state_->core->max_exec_command))
      co_return core::fail("exec request not sent: " + *too_long);
  std::function<int(ssh_channel)> step = [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); };
  auto job = request(state_, "exec", std::move(step));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows) {
  std::function<int(ssh_channel)> step = [term, cols, rows](ssh_channel ch) {
    return ssh_channel_request_pty_size(ch, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
  };
  auto job = request(state_, "pty", std::move(step));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::change_pty_size(std::uint32_t cols, std::uint32_t rows) {
  std::function<int(ssh_channel)> step = [cols, rows](ssh_channel ch) {
    return ssh_channel_change_pty_size(ch, static_cast<int>(cols), static_cast<int>(rows));
  };
  auto job = request(state_, "window-change", std::move(step));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::request_shell() {
  std::function<int(ssh_channel)> step = [](ssh_channel ch) { return ssh_channel_request_shell(ch); };
  auto job = request(state_, "shell", std::move(step));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::request_env(std::string name, std::string value) {
  std::function<int(ssh_channel)> step = [name, value](ssh_channel ch) {
    return ssh_channel_request_env(ch, name.c_str(), value.c_str());
  };
  auto job = request(state_, "env", std::move(step));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::request_subsystem(std::string name) {
  std::function<int(ssh_channel)> step = [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); };
  auto job = request(state_, "subsystem", std::move(step));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::request_auth_agent() {
  std::function<int(ssh_channel)> step = [](ssh_channel ch) { return ssh_channel_request_auth_agent(ch); };
  auto job = request(state_, "auth-agent", std::move(step));
  co_return co_await std::move(job);
}

core::Task<std::optional<ChannelMessage>> SshChannel::next_message() {
  auto st = state_;
  if (!st) co_return std::nullopt;
  auto message = co_await st->inbox.receive();
  // The actor stopped reading this channel while its inbox was full: there is room now.
  if (st->stalled.exchange(false)) st->core->wake.notify();
  co_return message;
}

core::Task<core::Result<void>> SshChannel::write(std::string bytes) {
  if (!state_) co_return core::fail("ssh channel closed");
  if (bytes.empty()) co_return core::Result<void>{};
  auto job = core::run_on(state_->core->strand, write_on_strand(state_, std::move(bytes)));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::write_parts(std::vector<std::string_view> parts) {
  if (!state_) co_return core::fail("ssh channel closed");
  auto job = core::run_on(state_->core->strand, write_parts_on_strand(state_, std::move(parts)));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::send_eof() {
  if (!state_) co_return core::fail("ssh channel closed");
  auto job = core::run_on(state_->core->strand, eof_on_strand(state_));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> SshChannel::send_signal(std::string name) {
  if (!state_) co_return core::fail("ssh channel closed");
  auto job = core::run_on(state_->core->strand, signal_on_strand(state_, std::move(name)));
  co_return co_await std::move(job);
}

core::Task<void> SshChannel::close() {
  if (!state_) co_return;
  auto job = boost::asio::co_spawn(state_->core->strand, close_on_strand(state_), boost::asio::use_awaitable);
  co_await std::move(job);
}

core::Task<void> SshChannel::wait_closed() {
  if (!state_) co_return;
  auto wait = [](State st) -> core::Task<void> {
    auto& c = *st->core;
    const auto deadline = Clock::now() + ssh_timing().channel_request;
    while (st->channel && !st->close_received && !c.ended.load()) {
      const bool more = co_await c.next_round(deadline);
      if (!more) break;
    }
  };
  auto job = on_channel_strand(state_, wait(state_));
  co_await std::move(job);
}

boost::asio::any_io_executor SshChannel::executor() const { return state_->core->strand; }

bool SshChannel::remote_closed() const { return !state_ || state_->remote_gone.load(); }

bool SshChannel::closed_unused() const {
  return state_ && state_->close_received.load() && !state_->answered.load() && !state_->core->ended.load();
}

}  // namespace pallex::ssh
