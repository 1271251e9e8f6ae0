#pragma once
// Shows libssh an agent that holds exactly one identity, so that the agent's
// keys are offered to the server one at a time, each within its own time limit.
//
// libssh talks to the relay over one end of a socket pair, as it would to the
// real agent, and blocks its thread while it waits for an answer; the relay
// therefore answers from a thread of its own. It lists the identity chosen by
// present() and passes sign requests for that key on to the real agent. The
// relay owns its thread: the destructor stops and joins it.

#include "ssh/auth/agent_client.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pallex::ssh {

class AgentRelay {
 public:
  // Starts the relay; sign requests go to `agent`, which must outlive it.
  static AgentResult<std::unique_ptr<AgentRelay>> start(AgentConnection& agent);
  ~AgentRelay();
  AgentRelay(const AgentRelay&) = delete;
  AgentRelay& operator=(const AgentRelay&) = delete;

  // The socket libssh is to use (ssh_set_agent_socket); the caller takes it over.
  int release_client_end();

  // From now on the relay lists only `identity`, and a signature for it must
  // come from the real agent by `deadline`. Clears the last failure.
  void present(const AgentIdentity& identity, Deadline deadline);

  // Why the real agent did not sign since the last present(), if it did not.
  std::optional<AgentFailure> last_failure() const;

 private:
  AgentRelay(AgentConnection& agent, int relay_end, int client_end, int stop_fd);
  void serve();
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> request);

  AgentConnection& agent_;
  int relay_end_;
  int client_end_;
  int stop_fd_;
  mutable std::mutex mutex_;
  std::optional<AgentIdentity> identity_;
  Deadline deadline_{};
  std::optional<AgentFailure> failure_;
  std::thread thread_;
};

}  // namespace pallex::ssh
