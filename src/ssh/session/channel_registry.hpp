#pragma once
// The interactive shell channels of panes, by channel id. An entry is made by
// the code that opens a pane's shell; the shell channel task reads the
// channel's output into the entry's buffer and serves the entry's command
// queue; a session's close task sends every channel of the session its close
// command.

#include "core/async/bounded_queue.hpp"
#include "core/async/oneshot.hpp"
#include "core/keyed_map.hpp"
#include "core/result.hpp"
#include "terminal/output_buffer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace pallex::ssh {

// Commands a shell channel task serves, in order.
struct ShellChannelWrite {
  std::string bytes;
  core::async::OneshotSender<core::Result<void>> reply;
};
struct ShellChannelResize {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  core::async::OneshotSender<core::Result<void>> reply;
};
struct ShellChannelClose {};
using ShellChannelCommand = std::variant<ShellChannelWrite, ShellChannelResize, ShellChannelClose>;
using ShellCommandQueue = core::async::BoundedQueue<ShellChannelCommand>;

struct SshChannelEntry {
  std::string id;
  std::string session_id;
  // The carrying session's closing flag.
  std::shared_ptr<std::atomic<bool>> session_closing;

  // The channel's output, behind its buffer lock.
  std::mutex output_mutex;
  std::unique_ptr<terminal::TerminalOutputBuffer> output;

  // The sender side of the channel's command queue while its task runs.
  std::mutex commands_mutex;
  std::shared_ptr<ShellCommandQueue> commands;
  // While the task runs: closes the channel at once, for a close that cannot
  // take its turn in a full queue (a write held up by a remote side that does
  // not read). Under commands_mutex; call it after releasing the lock.
  std::function<void()> close_now;
};

using SshChannelRegistry = core::KeyedMap<std::shared_ptr<SshChannelEntry>>;
SshChannelRegistry& ssh_channel_registry();

// The entry under `id`, or "ssh channel not found: <id>".
core::Result<std::shared_ptr<SshChannelEntry>> lookup_channel_handle(const std::string& id);

// The entries carried by a session, in no particular order.
std::vector<std::shared_ptr<SshChannelEntry>> channel_entries_of_session(const std::string& session_id);

}  // namespace pallex::ssh
