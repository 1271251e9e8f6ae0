#pragma once
// Storing a pane's shell integration on the server before its shell starts
// (ssh/shell/remote_bootstrap.hpp): one channel of its own, on the slot the
// pane's channel takes next, carries the bootstrap as the standard input of a
// short command that writes it to a private file and names the file.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/pane_spec.hpp"
#include "ssh/session/channel_capacity.hpp"

#include <memory>
#include <string>

namespace pallex::ssh {

class SshSession;

struct StagedBootstrap {
  // The slot the upload's channel had, handed on once that channel is closed.
  ChannelPermit permit;
  // The command the pane's shell starts with; empty for a plain shell, when
  // the server runs no commands (it refused the upload's) or could not store
  // the file (no mktemp, no room): the login shell then starts without the
  // integration, as the bootstrap itself does when it cannot make its folder.
  std::string start_command;
  // The stored file, to remove when the shell never starts (empty when none).
  std::string path;
};

// Stores `pane`'s bootstrap over a channel opened on `permit`, within the
// upload time limit. Failures: the channel open's own (so that a server out
// of channels is seen as such), "shell integration upload failed: <why>",
// "shell integration upload timed out".
core::Task<core::Result<StagedBootstrap>> stage_remote_bootstrap(std::shared_ptr<SshSession> session,
                                                                ChannelPermit permit, PaneSpec pane);

// Removes a stored bootstrap whose shell never started; best effort, in the background.
void discard_remote_bootstrap(std::shared_ptr<SshSession> session, const std::string& path);

}  // namespace pallex::ssh
