#pragma once
// Building one SSH connection for a host: the jump chain checked and every
// hop's login material resolved, the proxy chosen, the pre-connect script run,
// the hops connected and logged in, the session registered with the host's
// channel limit, then the post-connect script run on it. One attempt; the
// caller decides when to try again.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/hosts/host_entry.hpp"
#include "ssh/session/ssh_session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pallex::ssh {

// "managed-<host id>-<slot>-<generation>-<uuid v4>": names one attempt in its
// progress events and host-key prompts.
std::string new_request_key(std::string_view host_id, std::uint8_t slot, std::uint64_t generation);

// Registers a request key with the host entry for the life of the attempt;
// however the attempt ends, the key leaves the entry and a host-key prompt
// still open under it is withdrawn.
class RequestKeyGuard {
 public:
  RequestKeyGuard(std::shared_ptr<HostEntry> entry, std::string key);
  ~RequestKeyGuard();
  RequestKeyGuard(const RequestKeyGuard&) = delete;
  RequestKeyGuard& operator=(const RequestKeyGuard&) = delete;
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<HostEntry> entry_;
  std::string key_;
};

struct BuildRequest {
  std::shared_ptr<HostEntry> entry;  // where the request key is registered
  HostProfile profile;               // the target, from the pass's wanted state
  std::uint64_t generation = 0;      // of that wanted state
  std::uint8_t slot = 0;             // 0 terminal, 1 file
  bool extra_pool_connection = false;  // one more terminal-pool session: no scripts
};

// Records the new session in the caller's working state before the
// post-connect script runs (the session and the clamped channel limit).
using RecordSession = std::function<void(const std::shared_ptr<SshSession>&, std::uint64_t channel_limit)>;

// The new session, or the first failure: "ssh.invalid_jump_chain" (too_long,
// duplicate_in_chain, missing_host, nested_chain), a hop's authentication
// settings, the proxy choice, connecting or logging in any hop (the failing
// hop named), or "ssh transport closed" when the session ended before it was
// recorded. A failing or hanging pre-connect script and the outcome of the
// post-connect script never fail the build.
core::Task<core::Result<std::shared_ptr<SshSession>>> build_ssh_connection(BuildRequest request, RecordSession record);

}  // namespace pallex::ssh
