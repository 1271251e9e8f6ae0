#include "ssh/shell/shell_channel.hpp"

#include "core/async/oneshot.hpp"
#include "core/async/timeout.hpp"
#include "core/events.hpp"
#include "ssh/limits.hpp"
#include "ssh/session/ssh_session.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/recorder.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace pallex::ssh {
namespace {

using Reply = core::async::OneshotSender<core::Result<void>>;

std::string error_text(const core::AppError& error) { return core::failure_text(error); }

// What the output loop and the command lane share.
struct LaneState {
  std::atomic<bool> close_requested{false};
};

// The task's own start, for a channel handed over before its shell was started.
core::Task<bool> start_shell(SshChannel channel, std::string command) {
  auto job = start_pane_shell(std::move(channel), std::move(command));
  auto started = co_await std::move(job);
  if (started) co_return true;
  std::fprintf(stderr, "%s\n", error_text(started.error()).c_str());
  co_return false;
}

core::Result<void> failure(std::string_view prefix, const core::Result<void>& result) {
  if (result) return {};
  auto why = error_text(result.error());
  if (why.starts_with(prefix)) return core::fail(std::move(why));
  return core::fail(std::string(prefix) + why);
}

// A pane closed while its shell runs: the shell hears of the hangup first, as
// under a terminal that goes away. sshd hangs the terminal up as the channel
// closes, but a server may keep it (and so the shell and its jobs) until the
// program ends of itself; dropbear does.
core::Task<void> hang_up(SshChannel channel) {
  auto signalling = channel.send_signal("HUP");
  (void)co_await std::move(signalling);
  co_await channel.close();
}

// Serves writes, size changes and the close, in queue order, until the queue
// is closed and empty. A write waiting for the channel's window holds up the
// commands behind it, never the output.
core::Task<void> serve_commands(std::shared_ptr<ShellCommandQueue> queue, SshChannel channel,
                                std::shared_ptr<LaneState> lane,
                                std::shared_ptr<terminal::OutputConsumerState> consumer,
                                core::async::OneshotSender<bool> done) {
  for (;;) {
    auto next = queue->receive();
    auto command = co_await std::move(next);
    if (!command) break;
    if (auto* write = std::get_if<ShellChannelWrite>(&*command)) {
      auto job = channel.write(std::move(write->bytes));
      auto result = co_await std::move(job);
      write->reply.send(failure("ssh write failed: ", result));
    } else if (auto* resize = std::get_if<ShellChannelResize>(&*command)) {
      auto job = channel.change_pty_size(resize->cols, resize->rows);
      auto result = co_await std::move(job);
      resize->reply.send(failure("ssh resize failed: ", result));
    } else if (!lane->close_requested.exchange(true)) {
      // The close wakes the output loop wherever it waits: the channel's
      // messages end, and a pump held up by an unacknowledging page drains.
      co_await hang_up(channel);
      terminal::clear_output_consumer(*consumer);
    }
  }
  done.send(true);
}

// Pushes decoded text into the buffer, records it and hands the chunk over; the
// chunk is returned for the pump, or nothing (empty text, or the buffer has ended).
core::Task<std::optional<terminal::OutputChunk>> push_text(SshChannelEntry& entry, std::string text) {
  if (text.empty()) co_return std::nullopt;
  std::optional<terminal::OutputChunk> chunk;
  {
    std::lock_guard lock(entry.output_mutex);
    chunk = terminal::push_output_chunk(*entry.output, std::move(text));
  }
  if (chunk && !terminal::lookup_backend_recorders(entry.id).empty()) {
    // Recordings write files: off the runtime's threads.
    auto job = core::join_blocking_job(
        [id = entry.id, seq = chunk->seq, data = chunk->data] { terminal::record_output_chunk(id, seq, data); });
    co_await std::move(job);
  }
  co_return chunk;
}

}  // namespace

core::Task<core::Result<void>> start_pane_shell(SshChannel channel, std::string command) {
  if (!command.empty()) {
    auto exec = channel.request_exec(std::move(command));
    auto started = co_await std::move(exec);
    if (started) co_return core::Result<void>{};
    // Only the server's refusal falls back; a channel or transport that is gone is the end.
    const auto why = error_text(started.error());
    if (!why.starts_with("exec request failed")) co_return core::fail("shell start failed: " + why);
  }
  auto shell = channel.request_shell();
  auto started = co_await std::move(shell);
  if (started) co_return core::Result<void>{};
  co_return core::fail("request_shell failed: " + error_text(started.error()));
}

std::shared_ptr<SshChannelEntry> new_shell_channel_entry(std::string channel_id, const SshSession& session) {
  auto entry = std::make_shared<SshChannelEntry>();
  entry->id = std::move(channel_id);
  entry->session_id = session.id();
  entry->session_closing = session.closing_flag();
  entry->output = terminal::new_output_buffer(entry->id);
  entry->commands = std::make_shared<ShellCommandQueue>(kShellCommandQueueCapacity);
  return entry;
}

core::Task<void> run_shell_channel_task(ShellChannelStart start) {
  const auto entry = std::move(start.entry);
  const std::string id = entry->id;
  std::shared_ptr<terminal::OutputConsumerState> consumer;
  {
    std::lock_guard lock(entry->output_mutex);
    consumer = entry->output->consumer();
  }
  auto pump = terminal::spawn_output_pump("sshch://" + id + "/chunk", consumer);
  auto carry = terminal::new_utf8_carry();
  SshChannel channel = start.writer.writer();
  auto lane = std::make_shared<LaneState>();

  bool started = start.started;
  if (!started) {
    auto start_job = start_shell(channel, std::move(start.start_command));
    started = co_await std::move(start_job);
  }

  // Commands are served from here on, also when no shell runs: they then fail at once.
  auto [lane_done, lane_finished] = core::async::make_oneshot<bool>();
  core::spawn_task(serve_commands(start.commands, channel, lane, consumer, std::move(lane_done)),
                   "ssh shell commands");
  {
    // A close behind a full queue: the output loop leaves, and a write waiting
    // for the window fails as the channel closes.
    std::lock_guard lock(entry->commands_mutex);
    entry->close_now = [channel, lane, consumer] {
      lane->close_requested = true;
      core::spawn_task(hang_up(channel), "ssh shell channel close");
      terminal::clear_output_consumer(*consumer);
    };
  }

  std::optional<std::int32_t> status;
  if (started) {
    // The channel is read only with a place in the pump's queue in hand, so
    // what it gives always fits; without one its window stays shut.
    std::optional<terminal::OutputChunkSlot> slot;
    for (;;) {
      if (entry->session_closing && entry->session_closing->load(std::memory_order_acquire)) break;
      if (!slot) {
        auto reserve = pump.sender.reserve();
        slot = co_await std::move(reserve);
        if (!slot) break;  // the pump has ended
      }
      if (lane->close_requested.load()) break;
      auto next = start.reader.next_message();
      auto message = co_await std::move(next);
      if (!message) break;
      if (auto* data = std::get_if<ChannelData>(&*message)) {
        auto push = push_text(*entry, terminal::decode_utf8_chunk(carry, data->bytes));
        if (auto chunk = co_await std::move(push)) {
          std::move(*slot).send(std::move(*chunk));
          slot.reset();
        }
      } else if (auto* ended = std::get_if<ChannelExitStatus>(&*message)) {
        status = ended->status;
        break;
      } else if (std::holds_alternative<ChannelClose>(*message)) {
        break;
      }
      // Standard error, end of data, exit signals: not terminal output.
    }
  }

  // From here on requests fail at once with "ssh channel closed"; what is
  // queued already is served (and fails, the channel being closed).
  {
    std::lock_guard lock(entry->commands_mutex);
    entry->commands.reset();
    entry->close_now = nullptr;
  }
  start.commands->close();
  co_await channel.close();
  {
    std::lock_guard lock(entry->output_mutex);
    terminal::clear_output_consumer(*entry->output);
  }
  {
    auto push = push_text(*entry, terminal::flush_utf8_carry(carry));
    if (auto tail = co_await std::move(push)) {
      auto send = pump.sender.send(std::move(*tail));
      co_await std::move(send);
    }
  }
  const std::int32_t code = status.value_or(-1);
  {
    // The first code stored wins: a -1 from close_shell_channel stays.
    std::lock_guard lock(entry->output_mutex);
    terminal::set_output_exit_code(*entry->output, code);
  }
  {
    auto finish = terminal::finish_output_pump(std::move(pump.sender), std::move(pump.handle));
    co_await std::move(finish);
  }
  core::emit_event("sshch://" + id + "/exit", core::Json(code));

  // The lane ends once it has answered what was queued; the writer (and with
  // it the channel slot) goes when this frame ends.
  auto lane_end = lane_finished.receive();
  auto bounded = core::async::with_timeout(std::move(lane_end), ssh_timing().close_step);
  co_await std::move(bounded);
}

namespace {

// One request through the channel's command queue and its reply; `what` is "write" or "resize".
core::Task<core::Result<void>> request_task(std::string channel_id, std::string what,
                                            std::function<ShellChannelCommand(Reply)> make) {
  auto entry = lookup_channel_handle(channel_id);
  if (!entry) co_return std::move(entry).error();
  std::shared_ptr<ShellCommandQueue> queue;
  {
    std::lock_guard lock((*entry)->commands_mutex);
    queue = (*entry)->commands;
  }
  if (!queue) co_return core::fail("ssh channel closed: " + channel_id);

  auto [reply, answer] = core::async::make_oneshot<core::Result<void>>();
  // A task stuck behind a remote side that does not read fills the queue:
  // the wait for room is bounded like the wait for the answer.
  auto send = queue->send(make(std::move(reply)));
  auto queued = core::async::with_timeout(std::move(send), ssh_timing().shell_command_queue_room);
  const auto sent = co_await std::move(queued);
  if (!sent) co_return core::fail("ssh " + what + " timed out");
  if (!*sent) co_return core::fail("ssh channel closed: channel closed");

  auto receive = answer.receive_status();
  auto waited = core::async::with_timeout(std::move(receive), ssh_timing().shell_command_reply);
  auto outcome = co_await std::move(waited);
  if (!outcome) co_return core::fail("ssh " + what + " timed out");
  if (outcome->first != core::async::OneshotStatus::Received) co_return core::fail("ssh " + what + " reply dropped");
  co_return std::move(*outcome->second);
}

}  // namespace

core::Task<core::Result<void>> write_channel_data(std::string channel_id, std::string bytes) {
  auto job = request_task(std::move(channel_id), "write", [bytes = std::move(bytes)](Reply reply) mutable {
    return ShellChannelCommand{ShellChannelWrite{std::move(bytes), std::move(reply)}};
  });
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> resize_channel(std::string channel_id, std::uint16_t cols, std::uint16_t rows) {
  auto job = request_task(std::move(channel_id), "resize", [cols, rows](Reply reply) {
    return ShellChannelCommand{ShellChannelResize{cols, rows, std::move(reply)}};
  });
  co_return co_await std::move(job);
}

void register_shell_channel_output_source() {
  terminal::register_output_consumer_source(
      "ssh channel", terminal::kOutputSourceSshChannel,
      [](const std::string& id) -> std::shared_ptr<terminal::OutputConsumerState> {
        auto entry = ssh_channel_registry().get(id);
        if (!entry) return nullptr;
        std::lock_guard lock((*entry)->output_mutex);
        return (*entry)->output ? (*entry)->output->consumer() : nullptr;
      });
}

core::Task<void> close_shell_channel(std::string channel_id) {
  auto removed = ssh_channel_registry().remove(channel_id);
  if (!removed) co_return;
  auto entry = std::move(*removed);
  std::shared_ptr<ShellCommandQueue> queue;
  std::function<void()> close_now;
  {
    std::lock_guard lock(entry->commands_mutex);
    queue = entry->commands;
    close_now = entry->close_now;
  }
  // The close takes its turn after the commands queued before it; a full
  // queue does not hold it up.
  if (queue && !queue->try_send(ShellChannelCommand{ShellChannelClose{}}) && !queue->closed() && close_now) close_now();
  {
    std::lock_guard lock(entry->output_mutex);
    if (entry->output) terminal::set_output_exit_code(*entry->output, -1);
  }
  co_return;
}

}  // namespace pallex::ssh
