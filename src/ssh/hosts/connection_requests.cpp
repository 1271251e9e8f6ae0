/*
 * Runs each page command as the same sequence: find or register the HostEntry, obtain a WaitPoint
 * from its wanted state, and suspend in wait_for_connection_state until a settled Snapshot or an
 * error comes back. Commands that change something get the point from the function making the
 * change, while those that only ask read the counters under the entry mutex. Answers come from the
 * settled Snapshot rather than from the live entry, which may already have moved on. Parameters
 * are taken by value because a coroutine outlives the call that started it.
 */
#include "ssh/hosts/connection_requests.hpp"

#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/wanted_state.hpp"

#include <algorithm>

namespace pallex::ssh {
namespace {

using connections::Snapshot;

core::AppError code(core::AppErrorCode c) { return core::AppError(c); }

// The owner's session in a settled state, else why it has none.
core::Result<std::string> owner_session(const Snapshot& s, OwnerKind owner) {
  // The session id is tested before the error, so a slot carrying both still yields its session.
  const auto& slot = owner == OwnerKind::Terminal ? s.terminal : s.file;
  if (!slot.session_id.empty()) return slot.session_id;
  if (slot.error) return *slot.error;
  return code(core::AppErrorCode::SshConnectFailedOrTimeout);
}

// Finds the entry that wants the pane, then removes the pane in a separate step, since the entry
// mutex is released in between. The shared_ptr in holder keeps the entry alive through the wait. A
// pane nobody wants counts as success, so closing twice is harmless.
core::Task<core::Result<void>> remove_pane_and_wait(std::string pane_id) {
  std::shared_ptr<HostEntry> holder;
  // The visitor has no way to stop the walk, so once a holder is found the remaining entries
  // return before their mutex is taken.
  visit_host_entries([&](const std::shared_ptr<HostEntry>& e) {
    if (holder) return;
    std::lock_guard lock(e->mutex);
    if (e->wanted.panes.contains(pane_id)) holder = e;
  });
  if (!holder) co_return core::Result<void>{};
  auto point = remove_wanted_pane(*holder, pane_id);
  if (!point) co_return core::Result<void>{};  // another command took it meanwhile
  auto wait = wait_for_connection_state(holder, *point);
  auto settled = co_await std::move(wait);
  if (!settled) co_return std::move(settled).error();
  co_return core::Result<void>{};
}

}  // namespace

core::Task<core::Result<std::string>> ensure_connection(HostProfile profile, OwnerKind owner) {
  auto entry = ensure_host_entry(profile);
  if (!entry) co_return std::move(entry).error();
  const WaitPoint point = ensure_owner_wanted(**entry, profile, owner);
  auto wait = wait_for_connection_state(*entry, point);
  auto settled = co_await std::move(wait);
  if (!settled) co_return std::move(settled).error();
  co_return owner_session(*settled, owner);
}

core::Task<core::Result<std::string>> wait_for_owner_session(std::string host_id, OwnerKind owner) {
  auto entry = lookup_host_entry(host_id);
  if (!entry) co_return std::move(entry).error();
  WaitPoint point;
  {
    // The demand check and both counters are read under one lock, so the point belongs to the
    // state that was checked. The block ends before the co_await because a std::mutex must be
    // unlocked by the thread that locked it, and a coroutine may resume on another.
    auto& e = **entry;
    std::lock_guard lock(e.mutex);
    if (!e.wanted.owner_wanted(owner)) co_return code(core::AppErrorCode::SshConnectFailedOrTimeout);
    point = {e.wanted.generation, e.wanted.request};
  }
  auto wait = wait_for_connection_state(*entry, point);
  auto settled = co_await std::move(wait);
  if (!settled) co_return std::move(settled).error();
  co_return owner_session(*settled, owner);
}

core::Task<core::Result<void>> disconnect_connection(std::string host_id) {
  auto entry = lookup_host_entry(host_id);
  if (!entry) co_return std::move(entry).error();
  const WaitPoint point = disconnect_host(**entry);
  auto wait = wait_for_connection_state(*entry, point);
  auto settled = co_await std::move(wait);
  if (!settled) co_return std::move(settled).error();
  // Reached only after the disconnect has settled; a failed wait leaves the host registered. The
  // generation of this disconnect goes along so that a later change of the host can be told apart.
  remove_idle_quick_host(*entry, point.generation);
  co_return core::Result<void>{};
}

core::Task<core::Result<connections::ReconnectResult>> reconnect_connection(std::string host_id,
                                                                           HostProfile profile) {
  // Checked first: a reconnect that fails registers and changes nothing.
  if (host_id != profile.id) co_return code(core::AppErrorCode::SshHostConfigMissing);
  auto entry = ensure_host_entry(profile);
  if (!entry) co_return std::move(entry).error();
  const WaitPoint point = reconnect_host(**entry, profile);
  auto wait = wait_for_connection_state(*entry, point);
  auto settled = co_await std::move(wait);
  if (!settled) co_return std::move(settled).error();
  // Items that could not be restored are listed in the result's failures and still return as a
  // value; only a failed wait is an error here.
  co_return std::move(settled->result);
}

core::Task<core::Result<Snapshot>> wait_for_pane(std::string pane_id, std::string host_id) {
  auto entry = lookup_host_entry(host_id);
  if (!entry) co_return std::move(entry).error();
  WaitPoint point;
  {
    auto& e = **entry;
    std::lock_guard lock(e.mutex);
    // A pane that is not wanted is refused before waiting, as no pass would ever bring it up.
    if (!e.wanted.panes.contains(pane_id)) co_return code(core::AppErrorCode::SshConnectionSuperseded);
    point = {e.wanted.generation, e.wanted.request};
  }
  auto wait = wait_for_connection_state(*entry, point);
  auto settled = co_await std::move(wait);
  if (!settled) co_return std::move(settled).error();
  const auto& panes = settled->panes;
  auto pane = std::find_if(panes.begin(), panes.end(), [&](const auto& p) { return p.id == pane_id; });
  // The pane may be missing from the settled state even though it was wanted above. Only its error
  // field decides failure: a pane that has exited without an error still returns the Snapshot.
  if (pane == panes.end()) co_return code(core::AppErrorCode::SshConnectionSuperseded);
  if (pane->error) co_return *pane->error;
  // Moving the Snapshot out ends the use of panes and pane, which point into it.
  co_return std::move(*settled);
}

core::Task<core::Result<void>> close_wanted_pane(std::string pane_id) {
  auto job = remove_pane_and_wait(std::move(pane_id));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> close_pane_channel(std::string channel_id) {
  std::optional<std::string> pane_id;
  visit_host_entries([&](const std::shared_ptr<HostEntry>& e) {
    if (pane_id) return;
    // The local pointer keeps this published state alive during the loop, even if the supervisor
    // publishes a newer one.
    const auto published = e->published();
    for (const auto& p : published->snapshot.panes)
      if (p.backend_id == channel_id) {
        pane_id = p.id;
        return;
      }
  });
  if (!pane_id) co_return core::Result<void>{};
  auto job = remove_pane_and_wait(std::move(*pane_id));
  co_return co_await std::move(job);
}

}  // namespace pallex::ssh
