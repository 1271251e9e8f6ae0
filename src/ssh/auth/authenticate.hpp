#pragma once
// Authentication of one connected hop with exactly one method: a key file, the
// local SSH agent (its identities offered one at a time) or a password. There
// is no fallback from one method to another.

#include "core/runtime.hpp"
#include "ssh/auth/auth_method.hpp"

#include <libssh/libssh.h>

#include <string>

namespace pallex::ssh {

// Logs `username` in on `session`, which must have completed its handshake and
// be in non-blocking mode. Call it on the executor (strand) that owns the
// session; nothing else may use the session until it returns. It waits for the
// session's socket between libssh calls, so no thread is held while the server
// thinks. Every step has a time limit (ssh_timing(), ssh/limits.hpp).
//
// `hop_label` ("jump hop 1/1") prefixes the failure texts, which carry no code
// and become error.fallback with the whole text as detail:
//   "<label>: key authentication failed (<path>)" and "...(<path>): <why>",
//   "failed to read key (<path>): <why>",
//   "<label>: password authentication failed" and "...failed: <why>",
//   "<label>: ssh-agent has no identities",
//   "<label>: agent authentication failed: <last reason>",
//   "<label>: SSH agent authentication timed out",
//   "<label>: <agent connection or listing failure>".
// No failure text ever contains a secret.
core::Task<core::Result<void>> authenticate_ssh_session(ssh_session session, std::string username,
                                                        std::string hop_label, AuthMethod method);

}  // namespace pallex::ssh
