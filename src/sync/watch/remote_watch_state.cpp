/*
 * Forgets what was learned over one SSH session once the state moves to another or to none.
 */
#include "sync/watch/remote_watch_state.hpp"

namespace pallex::sync {

bool reset_remote_watch(RemoteWatchState& state, const std::optional<std::string>& session_id) {
  if (state.session_id == session_id) return false;
  const bool had_session = state.session_id.has_value();
  state.session_id = session_id;
  state.agent.reset();
  state.cache = {};
  state.own_writes.clear();
  state.restart_deadline.reset();
  // A first session replaces nothing, so it leaves the reason alone.
  if (had_session) state.pending_reason = std::string(kTransportChangedReason);
  return true;
}

}  // namespace pallex::sync
