/*
 * Removes a session in a fixed order: transfers are held before the close, the close is awaited,
 * and only then do the references to the session go. Pane channels are closed last, after their
 * panes have left the state. An id that `sessions` does not hold skips the close but still goes
 * through the other steps.
 */
#include "ssh/manager/session_cleanup.hpp"

#include <algorithm>
#include <vector>

namespace pallex::ssh {

core::Task<void> cleanup_ended_session(HostConnectionState& state, std::string session_id, const SessionLayer& layer) {
  state.transfers_interrupted += layer.interrupt_transfers(session_id);

  if (auto it = state.sessions.find(session_id); it != state.sessions.end()) {
    auto session = it->second;
    co_await layer.close_session(std::move(session));
  }
  state.sessions.erase(session_id);
  std::erase_if(state.pool, [&](const PoolEntry& e) { return e.session_id == session_id; });
  if (state.terminal_session_id == session_id) {
    state.terminal_session_id.reset();
    // Those forwards lived on this session; its end removed them. Their ports are remembered.
    state.running_forwards.clear();
  }
  if (state.file_session_id == session_id) state.file_session_id.reset();

  std::vector<std::string> channels;
  // Channel ids are collected here and closed after the loop, so no iterator into `panes` is held
  // across an await.
  for (auto it = state.panes.begin(); it != state.panes.end();) {
    const auto& pane = it->second;
    if (pane.ssh_session_id == session_id && pane.status != "exited") {
      if (pane.backend_id) channels.push_back(*pane.backend_id);
      it = state.panes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& channel : channels) co_await layer.close_channel(std::move(channel));
}

}  // namespace pallex::ssh
