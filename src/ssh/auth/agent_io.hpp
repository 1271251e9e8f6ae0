#pragma once
// Length-prefixed agent messages over a non-blocking socket, each read and
// write bounded by a deadline. Used by the agent client and the relay.

#include "ssh/auth/agent_client.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace pallex::ssh::agent_io {

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or the deadline passes.
core::Result<void, AgentFailure> wait_ready(int fd, short events, Deadline deadline);

// Writes the 4-byte length and the body.
core::Result<void, AgentFailure> write_message(int fd, std::span<const std::uint8_t> body, Deadline deadline);

// Reads one message body; a length beyond kAgentMessageMaxBytes is refused.
// An orderly end of the peer before the first byte reads as "connection closed".
core::Result<std::vector<std::uint8_t>, AgentFailure> read_message(int fd, Deadline deadline);

}  // namespace pallex::ssh::agent_io
