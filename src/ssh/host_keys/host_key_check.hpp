#pragma once
// The host-key check of every hop: a key already in our known_hosts passes;
// a new or changed key is shown to the page ("connections://host-key" for the
// manager's own attempts, "ssh-host-key://<key>" always) and the attempt waits
// for `ssh_host_key_decide`, within the decision limit. An accepted key is
// saved before the connection goes on.
//
// Two process-wide maps, each behind its own mutex: the decisions awaited per
// request key, and the open prompts of "managed-" keys (for a reloaded page).

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/host_keys/public_key.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

struct SshHostKeyRequest {
  std::string host;
  std::uint16_t port = 22;
  std::string key_type;
  std::string fingerprint;
  std::string status;  // "unknown" or "changed"
  std::optional<std::string> previous_fingerprint;

  core::Json to_json() const;
};

// What a check needs besides the key: the hop and where the answer goes.
struct HostKeyCheck {
  std::string host;
  std::uint16_t port = 22;
  std::filesystem::path known_hosts_path;
  std::optional<std::string> request_key;
};

// Passes, or fails with the texts of the "ssh.host_key_*" codes.
core::Task<core::Result<void>> check_server_key(HostKeyCheck check, PublicKey key);

// The user's decision for a waiting check; "ssh.host_key_request_expired" when none waits.
core::Result<void> decide_host_key(const std::string& request_key, bool accepted);

// Withdraws the prompt of an attempt that goes on running: an open prompt
// closes (its check fails with "decision channel closed"), and a check the
// attempt makes later fails at once, without a prompt. A prompt shown to the
// page is reported closed once, here.
void withdraw_host_key_prompt(const std::string& request_key);

// The end of an attempt: its open prompt closes as above, and its key is forgotten.
void close_host_key_prompt(const std::string& request_key);

// The open prompts of the manager's own attempts, as {requestKey, request}.
std::vector<core::Json> open_host_key_prompts();

}  // namespace pallex::ssh
