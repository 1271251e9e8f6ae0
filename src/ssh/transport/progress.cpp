/*
 * Turns one hop's progress into JSON and emits it as an event whose name depends on the request
 * key.
 */
#include "ssh/transport/progress.hpp"

#include "core/events.hpp"

namespace pallex::ssh {

core::Json SshProgress::to_json() const {
  return core::Json{{"hop", hop},   {"total", total}, {"hostId", host_id}, {"hostName", host_name},
                    {"host", host}, {"port", port},   {"stage", stage}};
}

void emit_ssh_progress(const std::string& request_key, const SshProgress& progress) {
  // These attempts share one event name, so the key has to travel inside the payload.
  if (request_key.starts_with("managed-")) {
    core::emit_event("connections://progress", core::Json{{"requestKey", request_key}, {"progress", progress.to_json()}});
    return;
  }
  const std::string name = "ssh-progress://" + request_key;
  if (core::is_valid_event_name(name)) core::emit_event(name, progress.to_json());
}

}  // namespace pallex::ssh
