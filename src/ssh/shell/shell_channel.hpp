#pragma once
// Interactive shell channels of terminal panes. Once a pane's channel is open
// with its terminal requested, one task serves it to the end: it starts the
// shell, carries the remote output into the channel's output buffer and pump
// ("sshch://<id>/chunk"), serves writes and size changes from the channel's
// command queue, and reports the shell's end ("sshch://<id>/exit").
//
// Output is read only while the pump's queue has room for one more chunk: a
// page that stops acknowledging stalls the pump, the task stops reading, the
// channel's receive window stays shut and the server stops sending. Commands
// are served by a lane of their own, so typing and resizing are answered while
// output floods in or stalls.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/agent_forward/agent_forward_state.hpp"
#include "ssh/session/channel.hpp"
#include "ssh/session/channel_registry.hpp"
#include "ssh/session/owned_channel.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pallex::ssh {

class SshSession;

// A fresh entry for a pane's channel carried by `session`: an empty output
// buffer under the channel id and a command queue of kShellCommandQueueCapacity.
// The caller registers it (ssh_channel_registry().insert_or_replace) and hands
// it with the queue (entry->commands) to the task.
std::shared_ptr<SshChannelEntry> new_shell_channel_entry(std::string channel_id, const SshSession& session);

// Starts the shell of a channel whose terminal is requested, waiting for the
// server's answer: `command` as an exec request, or a plain shell when it is
// empty or the server refuses it. "shell start failed: <why>" when the exec
// cannot go out or the channel or transport is gone, "request_shell failed:
// <why>" when the plain shell is refused too.
core::Task<core::Result<void>> start_pane_shell(SshChannel channel, std::string command);

// What the pane opener hands to the channel task. The opener opens the channel
// and requests the terminal (PTY), and has started its shell (start_pane_shell)
// or leaves the start command to the task.
struct ShellChannelStart {
  // The registered entry of the channel (its id, session, output buffer and
  // command queue sender).
  std::shared_ptr<SshChannelEntry> entry;
  // The channel's reading half.
  SshChannel reader;
  // The receiving end of the entry's command queue (the same queue).
  std::shared_ptr<ShellCommandQueue> commands;
  // The writing half, holding the session's channel slot until the task ends.
  OwnedSshChannelWriter writer;
  // The command the shell starts with (the shell-integration bootstrap); when
  // the server refuses it, a plain shell is started instead.
  std::string start_command;
  // Held while the channel lives when the server granted agent forwarding on it.
  AgentForwardLease agent_forward;
  // The opener started the shell already; `start_command` is not used.
  bool started = false;
};

// The channel task: run it detached (core::spawn_task). Its results are the
// output chunks, the exit code in the entry's output buffer and the exit event.
core::Task<void> run_shell_channel_task(ShellChannelStart start);

// Writes bytes to the channel's shell through its command queue and waits up to
// the reply time limit for the task's answer. Failures: "ssh channel not
// found: <id>", "ssh channel closed: <id>", "ssh channel closed: channel
// closed", "ssh write timed out", "ssh write reply dropped", "ssh write failed: <why>".
core::Task<core::Result<void>> write_channel_data(std::string channel_id, std::string bytes);

// The same path for a terminal size change (texts with "resize" in place of "write").
core::Task<core::Result<void>> resize_channel(std::string channel_id, std::uint16_t cols, std::uint16_t rows);

// Lets the terminal output commands (subscribe, acknowledge, detach) find a
// shell channel's output by its channel id. Called once when the program starts.
void register_shell_channel_output_source();

// Removes the channel from the registry, tells its task to close (after the
// commands queued before, or at once when the queue is full) and records exit
// code -1 unless one is recorded. Never waits; an unknown id does nothing.
core::Task<void> close_shell_channel(std::string channel_id);

}  // namespace pallex::ssh
