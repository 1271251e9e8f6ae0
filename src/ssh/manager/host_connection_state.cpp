/*
 * Finds a session's pool entry by linear scan; the pointer lasts only until `pool` changes.
 */
#include "ssh/manager/host_connection_state.hpp"

namespace pallex::ssh {

PoolEntry* HostConnectionState::pool_entry(const std::string& session_id) {
  for (auto& e : pool)
    if (e.session_id == session_id) return &e;
  return nullptr;
}

}  // namespace pallex::ssh
