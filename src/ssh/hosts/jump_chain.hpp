#pragma once
// The hops of a connection, checked and resolved before any network traffic:
// the target's jump hosts in order, then the target, each with what it logs
// in with. The first problem in chain order is the one reported.

#include "core/result.hpp"
#include "ssh/auth/auth_method.hpp"
#include "ssh/hosts/host_profile.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace pallex::ssh {

// A jump host's profile: the registered host's current one, else the first
// entry of the stored host list ("/hosts/hosts") whose "id" is that text and
// that reads as a profile. None when neither has it.
std::optional<HostProfile> find_jump_host_profile(std::string_view host_id);

// The hops in connection order (at most kMaxJumpHosts jump hosts, then the
// target). Fails with "ssh.invalid_jump_chain" and the detail "too_long",
// "duplicate_in_chain" (a repeated id, or the target's own), "missing_host" or
// "nested_chain" (a jump host with jump hosts of its own), or with the error
// of a hop's authentication settings (a vault read, a missing password).
// Reads the vault: call it from a blocking job.
core::Result<std::vector<AuthMaterial>> resolve_hop_chain(const HostProfile& target);

}  // namespace pallex::ssh
