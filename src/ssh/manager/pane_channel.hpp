#pragma once
// Opening the interactive channel of one terminal pane on an SSH session.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/pane_spec.hpp"
#include "ssh/session/channel_capacity.hpp"

#include <cstdint>
#include <string>

namespace pallex::ssh {

// The terminal type and size a pane's PTY is asked for: the trimmed termType
// or "xterm-256color", and at least 2 columns and 2 rows.
struct PtyRequest {
  std::string term;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
PtyRequest pane_pty_request(const PaneSpec& pane);

// On the session, with one of its channel slots already taken: stores the
// pane's shell integration on the server (ssh/shell/bootstrap_upload.hpp),
// then opens the pane's session channel on the same slot, asks for agent
// forwarding when the session was opened with it (the local agent must be
// reachable, the server must agree within its time limit), requests the PTY,
// starts the shell with the short command that runs the stored integration
// and waits for the server's answer, registers the channel's entry (output
// buffer and command queue) under a new id and starts its shell task. The
// channel id, or why it failed: "ssh session not found: <id>", a channel
// open's failure ("ssh.channel_capacity: ..." when the server has no room),
// "shell integration upload failed: <why>", "shell integration upload timed
// out", the agent's connection failure, "The SSH server rejected agent
// forwarding", "SSH agent forwarding request timed out", "request_pty failed:
// <why>", "shell start failed: <why>", "request_shell failed: <why>".
core::Task<core::Result<std::string>> open_pane_channel(std::string session_id, ChannelPermit permit, PaneSpec pane);

}  // namespace pallex::ssh
