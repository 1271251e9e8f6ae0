#pragma once
// Our client of the local SSH agent: the Unix socket named by $SSH_AUTH_SOCK,
// spoken to with the agent protocol (list identities, sign). Its calls block
// the calling thread, each within a deadline; the asynchronous entry points
// run them on the blocking pool.

#include "core/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pallex::ssh {

using Deadline = std::chrono::steady_clock::time_point;

template <class T>
using AgentResult = core::Result<T, std::string>;  // value, or the failure text

// Message numbers of the agent protocol that we use.
enum AgentMessage : std::uint8_t {
  kAgentFailure = 5,
  kAgentRequestIdentities = 11,
  kAgentIdentitiesAnswer = 12,
  kAgentSignRequest = 13,
  kAgentSignResponse = 14,
};

// One key the agent holds, in the agent's order.
struct AgentIdentity {
  std::vector<std::uint8_t> key_blob;
  std::string comment;
  std::string key_type;      // the blob's type name ("ssh-ed25519", "ssh-rsa-cert-v01@openssh.com", ...)
  bool certificate = false;  // an OpenSSH certificate rather than a plain key
};

// Why one exchange with the agent failed.
struct AgentFailure {
  bool timed_out = false;
  std::string text;
};

// An open connection to an agent socket; the socket is closed with it.
class AgentConnection {
 public:
  // Connects to the socket at `path`. Failures: "SSH agent connection timed out"
  // and "Cannot connect to SSH agent: <why>".
  static AgentResult<AgentConnection> open(const std::string& path, Deadline deadline);

  AgentConnection(AgentConnection&& other) noexcept;
  AgentConnection& operator=(AgentConnection&& other) noexcept;
  AgentConnection(const AgentConnection&) = delete;
  ~AgentConnection();

  // Hands the socket over (non-blocking, close-on-exec) to a caller that speaks
  // to the agent itself, as the agent-forwarding bridge does; -1 when closed.
  int release_socket() { return std::exchange(fd_, -1); }

  // Sends one message (its body, without the length) and reads the answer's body.
  core::Result<std::vector<std::uint8_t>, AgentFailure> transact(std::span<const std::uint8_t> request,
                                                                  Deadline deadline);

  // The identities; keys that cannot be decoded are left out, not a failure.
  // Failures: "SSH agent did not respond" when the deadline passes, else
  // "Cannot list SSH agent identities: <why>".
  AgentResult<std::vector<AgentIdentity>> list_identities(Deadline deadline);

 private:
  explicit AgentConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects to the agent named by $SSH_AUTH_SOCK within the agent connect limit
// (ssh_timing()). Without that variable it fails with "Cannot connect to SSH
// agent: SSH_AUTH_SOCK is not set".
core::Task<AgentResult<AgentConnection>> connect_ssh_agent();

// list_identities within the agent listing limit, off the calling thread.
core::Task<AgentResult<std::vector<AgentIdentity>>> list_agent_identities(AgentConnection& agent);

// Splits an identities answer (the message body). Exposed for the fuzzer and tests.
AgentResult<std::vector<AgentIdentity>> parse_identities_answer(std::span<const std::uint8_t> body);

}  // namespace pallex::ssh
