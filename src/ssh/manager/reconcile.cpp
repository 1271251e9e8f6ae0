/*
 * Runs one pass over a host: ended and idle sessions are removed first, then empty slots are
 * connected, then panes and forwards are handled on what is left. HostConnectionState carries the
 * sessions from pass to pass, while the Snapshot is built afresh and filled step by step through
 * PassContext. A failed connection is recorded in the Snapshot and the pass goes on; an empty
 * optional or a false from a step means the pass was overtaken, and it returns at once, leaving
 * `state` as it stands.
 */
#include "ssh/manager/reconcile.hpp"

#include "ssh/hosts/publish_state.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/forward_step.hpp"
#include "ssh/manager/pass_context.hpp"
#include "ssh/manager/pool_decisions.hpp"
#include "ssh/manager/session_cleanup.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

namespace pallex::ssh {
namespace {

using connections::SessionState;
using connections::Snapshot;

constexpr std::array<const char*, 2> kSlotNames{"terminal", "sftp"};
constexpr const char* kPaneConnectionEndedText =
    "the SSH connection ended right after the pane's shell started on it";

SessionState slot_state(const std::optional<std::string>& session_id) {
  return connections::offline_session_state(session_id);
}

SessionState failed_slot(const core::AppError& error) {
  SessionState s = connections::offline_session_state();
  s.error = error;
  return s;
}

Snapshot start_snapshot(const WantedHostState& wanted, const HostConnectionState& state) {
  Snapshot s;
  s.host_id = wanted.profile.id;
  s.generation = wanted.generation;
  s.request = wanted.request;
  s.automatic = state.automatic;
  auto& r = s.result;
  for (const auto& [id, spec] : wanted.panes) {
    // A pane whose shell has exited is not counted as requested, while one not yet in the state
    // is: three wanted panes with one exited give 2.
    auto known = state.panes.find(id);
    if (known == state.panes.end() || known->second.status != "exited") ++r.terminal_requested;
  }
  r.sftp_requested = wanted.file_wanted ? 1 : 0;
  r.tunnels_requested = wanted.forwards.size();
  r.transfers_interrupted = state.transfers_interrupted;
  return s;
}

// Step 7: the terminal slot, then the file slot. False when superseded.
core::Task<bool> connect_owner_slots(PassContext& pass) {
  auto& state = pass.state;
  auto& snapshot = pass.snapshot;
  const std::array<bool, 2> requested{pass.wanted.terminal_wanted, pass.wanted.file_wanted};
  // Index 0 is the terminal and 1 the file slot in all these arrays, in kSlotNames and in the slot
  // number given to connect_slot; the orders must stay the same.
  std::array<std::optional<std::string>*, 2> slots{&state.terminal_session_id, &state.file_session_id};
  std::array<SessionState*, 2> out{&snapshot.terminal, &snapshot.file};
  // Both slots reach the same endpoint with the same settings: once the
  // terminal slot failed, the file slot shares its outcome instead of trying
  // (and waiting) again, and a rejected login is not tried a second time.
  std::optional<core::AppError> endpoint_failure;

  for (std::uint8_t slot = 0; slot < 2; ++slot) {
    if (!requested[slot]) {
      *out[slot] = connections::offline_session_state();
      continue;
    }
    if (*slots[slot]) {
      *out[slot] = slot_state(*slots[slot]);
      continue;
    }
    // The shared error shows on the file slot but adds no second entry to `failures`.
    if (endpoint_failure) {
      *out[slot] = failed_slot(*endpoint_failure);
      continue;
    }
    if (pass.scope.entry()) {
      // A copy is published, so the passing "connecting" status never reaches the Snapshot the
      // pass returns. Both slots are filled from the state because the file slot's part of
      // `snapshot` is not yet written when the terminal connects.
      Snapshot connecting = snapshot;
      connecting.terminal = slot_state(state.terminal_session_id);
      connecting.file = slot_state(state.file_session_id);
      (slot == 0 ? connecting.terminal : connecting.file).status = "connecting";
      publish_connection_state(*pass.scope.entry(), pass.scope.generation(), std::move(connecting));
    }
    auto built = co_await connect_slot(pass, slot, false);
    if (!built) co_return false;
    if (*built) {
      *out[slot] = slot_state(**built);
      continue;
    }
    const core::AppError error = built->error();
    snapshot.result.failures.push_back({kSlotNames[slot], pass.wanted.profile.name, error});
    *out[slot] = failed_slot(error);
    if (slot == 0) pass.terminal_error = error;
    endpoint_failure = error;
  }
  co_return true;
}

}  // namespace

core::Task<std::optional<core::Result<std::string>>> connect_slot(PassContext& pass, std::uint8_t slot,
                                                                 bool extra_pool_connection) {
  BuildRequest request{pass.scope.entry(), pass.wanted.profile, pass.wanted.generation, slot, extra_pool_connection};
  auto job = pass.layer.build(std::move(request));
  // Handed to the scope for a build that finishes after the wait was given up, so its session is
  // closed rather than left open with no owner. close_session is captured by copy because `pass`
  // may be gone by then.
  std::function<void(core::Result<BuiltSession>)> orphan = [close_session = pass.layer.close_session](auto late) {
    if (late) core::spawn_task(close_session(std::move(late->session)), "close a session built too late");
  };
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
  auto waiting = pass.scope.await<core::Result<BuiltSession>>(std::move(job), std::nullopt, std::move(orphan));
  auto waited = co_await std::move(waiting);
  if (waited.end != WaitEnd::Done) co_return std::nullopt;
  auto& built = *waited.value;
  if (!built) co_return core::Result<std::string>(built.error());

  auto& state = pass.state;
  const std::string id = built->id;
  // The session, its pool entry and its slot are entered with no await in between, so a teardown
  // never meets a half-recorded session.
  state.sessions[id] = built->session;
  if (slot == 0) {
    state.pool.push_back({id, std::nullopt, new_pool_channel_limit(state, pass.pool.channels_per_connection)});
    // An extra connection joins the pool but leaves the terminal slot as it is.
    if (!extra_pool_connection) state.terminal_session_id = id;
  } else if (!extra_pool_connection) {
    state.file_session_id = id;
  }
  co_return core::Result<std::string>(id);
}

core::Task<std::optional<Snapshot>> reconcile_host_connection(const PassScope& scope, const WantedHostState& wanted,
                                                              HostConnectionState& state, const SessionLayer& layer) {
  // 1. Ports of forwards no longer wanted are forgotten.
  std::erase_if(state.remembered_ports, [&](const auto& kv) { return !wanted.forwards.contains(kv.first); });
  // 2.
  const SshPoolConfig pool = clamp_pool_config(wanted.profile.ssh_pool);

  // 3. Sessions that ended by themselves; a pane that had only just started
  // on one counts as failed (some servers end the connection over a shell
  // they will not run), so that the back-off paces its next try.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(state.fresh_panes, [&](const auto& kv) { return now - kv.second >= ssh_timing().pane_start_settle; });
  // Ids are gathered first because the cleanup erases from `sessions`, which would break a loop
  // over it.
  std::vector<std::string> ended;
  for (const auto& [id, session] : state.sessions)
    if (!layer.is_alive(id)) ended.push_back(id);
  for (auto& id : ended) {
    // Must come before the cleanup, which erases the session's live panes and would leave nothing
    // to match.
    for (const auto& [pane_id, pane] : state.panes)
      if (pane.ssh_session_id == id && pane.status != "exited" && state.fresh_panes.contains(pane_id))
        state.pane_failures.insert_or_assign(pane_id, core::fail(kPaneConnectionEndedText));
    co_await cleanup_ended_session(state, id, layer);
    state.automatic = true;
  }
  // Checked after the awaits above, during which a newer generation may have arrived; cleanups
  // already begun run to their end first.
  if (scope.superseded()) co_return std::nullopt;

  // Counts are read at each call, so the pool listing at the end is taken after the pane step, not
  // from the start of the pass.
  auto in_use = [&](const std::string& id) { return layer.channels_in_use(state, id); };
  // 4. A pool session takes over an empty terminal slot.
  if (!state.terminal_session_id) state.terminal_session_id = choose_primary(state.pool, in_use);

  // 5. Idle pool sessions.
  const auto idle = scan_idle_pool(state.pool, state.terminal_session_id, in_use, std::chrono::steady_clock::now(),
                                   pool.idle_timeout_seconds, ssh_timing().idle_second);
  // Unlike the ended sessions above, these are closed by the pass itself, so `automatic` is not
  // set.
  for (const auto& id : idle) co_await cleanup_ended_session(state, id, layer);
  if (scope.superseded()) co_return std::nullopt;

  // 6.
  Snapshot snapshot = start_snapshot(wanted, state);
  PassContext pass{scope, wanted, state, layer, pool, snapshot, std::nullopt};

  // 7.-9.
  if (!co_await connect_owner_slots(pass)) co_return std::nullopt;
  if (!co_await reconcile_panes(pass)) co_return std::nullopt;
  // Built only after connect_owner_slots, which may have set terminal_error.
  ForwardStep forwards{state, wanted, scope, pass.terminal_error, snapshot.result.failures, snapshot.forwards};
  if (!co_await reconcile_forwards(forwards)) co_return std::nullopt;

  // 10.
  snapshot.result.tunnels_restored =
      std::count_if(snapshot.forwards.begin(), snapshot.forwards.end(), [](const auto& f) { return !f.error; });
  // Judged by the slot, so a session kept from an earlier pass counts as well as one just built.
  snapshot.result.sftp_restored = state.file_session_id ? 1 : 0;
  for (const auto& e : state.pool) {
    if (!state.sessions.contains(e.session_id)) continue;
    snapshot.terminal_pool.push_back(
        {e.session_id, in_use(e.session_id), e.channel_limit, e.session_id == state.terminal_session_id});
  }
  snapshot.settled = true;
  co_return snapshot;
}

}  // namespace pallex::ssh
