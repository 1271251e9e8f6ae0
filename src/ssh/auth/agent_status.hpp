#pragma once
// What the local SSH agent holds, as the page shows it: whether the agent
// answered, and one line per identity ("<algorithm> SHA256:<digest> <comment>").

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "ssh/auth/agent_client.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

struct AgentStatus {
  bool available = false;         // the agent was reached and answered the listing
  std::vector<std::string> keys;  // one line per identity, in the agent's order

  core::Json to_json() const;
};

// The line of one identity: its algorithm (a certificate's own type name), the
// SHA-256 fingerprint of its public key (for a certificate, of the certified
// key) and the comment unchanged. Nothing when a certificate's key cannot be read.
std::optional<std::string> agent_identity_line(const AgentIdentity& identity);

// The public key blob a certificate certifies, re-encoded as a plain key of
// its algorithm; nothing for an unknown certificate type or a short blob.
std::optional<std::vector<std::uint8_t>> certified_key_blob(std::span<const std::uint8_t> certificate);

// Connects to the agent, lists its identities and lets the connection go.
// Never fails: an agent that cannot be reached or does not answer in time
// gives {available: false, keys: []}.
core::Task<AgentStatus> ssh_agent_status();

}  // namespace pallex::ssh
