#pragma once
// Authentication of one connected hop with exactly one method: a key file, the
// local SSH agent (its identities offered one at a time) or a password. There
// is no fallback from one method to another.

#include "core/runtime.hpp"
#include "ssh/auth/auth_method.hpp"

#include <libssh/libssh.h>

#include <functional>
#include <string>

namespace pallex::ssh {

class SshConnection;

// Waits until the session's socket can move what libssh wants next.
using WaitIo = std::function<core::Task<void>()>;

// Logs `username` in on `session`, which must have completed its handshake and
// be in non-blocking mode. Call it on the executor (strand) that owns the
// session; nothing else may use the session until it returns. Between libssh
// calls it awaits `wait_io`, so no thread is held while the server thinks;
// only the agent's own answers are awaited on the calling thread (libssh
// blocks for them), and those come from a relay thread within their limit.
// Every step has a time limit (ssh_timing(), ssh/limits.hpp).
//
// `hop_label` ("jump hop 2/3 (bastion)"; empty for a host reached directly)
// prefixes the failure texts, which carry no code and become error.fallback
// with the whole text as detail:
//   "<label>: key authentication failed (<path>)" and "...(<path>): <why>",
//   "failed to read key (<path>): <why>",
//   "<label>: password authentication failed" and "...failed: <why>",
//   "<label>: ssh-agent has no identities",
//   "<label>: agent authentication failed: <last reason>",
//   "<label>: SSH agent authentication timed out",
//   "<label>: key authentication timed out", "<label>: password authentication timed out",
//   "<label>: <agent connection or listing failure>".
// No failure text ever contains a secret. After a time-out the session is in
// the middle of an exchange: the caller drops it.
core::Task<core::Result<void>> authenticate_ssh_session(ssh_session session, WaitIo wait_io, std::string username,
                                                        std::string hop_label, AuthMethod method);

// The same on a hop's connection (its handle and socket), on its strand.
core::Task<core::Result<void>> authenticate_ssh_session(SshConnection& hop, std::string username,
                                                        std::string hop_label, AuthMethod method);

}  // namespace pallex::ssh
