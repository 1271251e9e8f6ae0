#pragma once
// A saved or quick-connect SSH host as the page describes it, with its
// terminal pool limits. Authentication settings ("auth") are kept as the JSON
// value the page sent; HostAuth (ssh/auth/auth_method.hpp) reads them.

#include "ssh/hosts/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::ssh {

// Limits of a host's terminal pool, stored as read (clamped where used).
struct SshPoolConfig {
  std::uint64_t channels_per_connection = 8;
  std::uint64_t max_connections = 64;
  std::uint64_t idle_timeout_seconds = 60;

  bool operator==(const SshPoolConfig&) const = default;
};

struct HostProfile {
  std::string id;  // ids beginning with "quick-" are quick-connect hosts
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  core::Json auth;  // any JSON value, null included
  bool agent_forwarding = false;
  std::vector<std::string> jump_chain;  // host ids, first hop first
  std::string pre_connect_script;
  std::string post_connect_script;
  std::string shell_init_script;
  SshPoolConfig ssh_pool;

  bool operator==(const HostProfile&) const = default;
};

ReadResult<SshPoolConfig> read_ssh_pool_config(const core::Json& value);

// The limits as they are used: channels and connections 1..256, idle time
// 1..3600 s (0 counts as 1).
SshPoolConfig clamp_pool_config(const SshPoolConfig& config);
ReadResult<HostProfile> read_host_profile(const core::Json& value);

// The profiles of a stored host list that read, in list order; an entry that
// does not read is skipped so that it never hides the others.
std::vector<HostProfile> load_host_profiles(const core::Json* list);

// The same from the list's JSON text, where an entry that repeats a key
// (anywhere inside it) is skipped as well. Text that is not a JSON array gives
// no profiles.
std::vector<HostProfile> load_host_profiles_text(std::string_view text);

}  // namespace pallex::ssh
