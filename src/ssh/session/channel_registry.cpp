/*
 * Finds channel entries in one process-wide registry, by handle id or by the session they belong
 * to.
 */
#include "ssh/session/channel_registry.hpp"

#include "core/ids.hpp"

namespace pallex::ssh {

SshChannelRegistry& ssh_channel_registry() {
  // Never deleted, so code that still runs during static destruction can use it.
  static auto* registry = new SshChannelRegistry();
  return *registry;
}

core::Result<std::shared_ptr<SshChannelEntry>> lookup_channel_handle(const std::string& id) {
  auto entry = ssh_channel_registry().get(id);
  if (!entry) return core::fail("ssh channel not found: " + core::echoed_id(id));
  return std::move(*entry);
}

std::vector<std::shared_ptr<SshChannelEntry>> channel_entries_of_session(const std::string& session_id) {
  std::vector<std::shared_ptr<SshChannelEntry>> out;
  // Scans every entry; a session without channels gives an empty vector.
  for (auto& [id, entry] : ssh_channel_registry().entries())
    if (entry->session_id == session_id) out.push_back(entry);
  return out;
}

}  // namespace pallex::ssh
