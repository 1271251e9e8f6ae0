#pragma once
// Progress of a connection being built, per hop: "connecting",
// "authenticating", "established". The manager's own attempts ("managed-"
// request keys) report on "connections://progress"; the page's own requests on
// "ssh-progress://<request key>".

#include "core/json.hpp"

#include <cstdint>
#include <string>

namespace pallex::ssh {

struct SshProgress {
  std::uint32_t hop = 1;
  std::uint32_t total = 1;
  std::string host_id;
  std::string host_name;
  std::string host;
  std::uint16_t port = 22;
  std::string stage;

  core::Json to_json() const;
};

// Sends the progress; a key that makes no valid event name, or a failed send, is ignored.
void emit_ssh_progress(const std::string& request_key, const SshProgress& progress);

}  // namespace pallex::ssh
