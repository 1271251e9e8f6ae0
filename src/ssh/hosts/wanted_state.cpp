/*
 * Changes what one host should do and lets a coroutine sleep until the supervisor's published
 * state has caught up. The changing functions edit entry.wanted under the entry mutex, signal, and
 * return the generation and request counters as they stand after the signal. That pair is what
 * wait_for_connection_state compares with the published Snapshot. Signalling before the pair is
 * read matters: a pair taken earlier would name the old generation and the wait would end as
 * superseded.
 */
#include "ssh/hosts/wanted_state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace pallex::ssh {
namespace {

// Sets an owner demand that was off, with its announcement; true when it changed.
bool turn_on(HostEntry& entry, WantedHostState& w, bool& demand) {
  // A demand that is already on must not start a new generation, since that would abandon the pass
  // now working on it.
  if (demand) return false;
  demand = true;
  publish_host_entry_change(entry, w);
  return true;
}

WaitPoint point_of(const WantedHostState& w) { return {w.generation, w.request}; }

}  // namespace

std::optional<WaitPoint> set_wanted_panes(HostEntry& entry, std::map<std::string, PaneSpec> panes) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  if (panes == w.panes) return std::nullopt;
  // Worked out before the move replaces the old panes. Going from {a, b} to {a}, or changing only
  // a's spec, adds nothing and leaves a terminal demand that is off alone; going from {a} to {a,
  // c} turns it on.
  const bool adds_pane = std::any_of(panes.begin(), panes.end(), [&](const auto& p) { return !w.panes.contains(p.first); });
  w.panes = std::move(panes);
  if (adds_pane) turn_on(entry, w, w.terminal_wanted);
  return bump_request(entry, w);
}

WaitPoint want_file_transport(HostEntry& entry) {
  std::lock_guard lock(entry.mutex);
  entry.wanted.file_wanted = true;
  return bump_request(entry, entry.wanted);
}

WaitPoint ensure_owner_wanted(HostEntry& entry, const HostProfile& profile, OwnerKind owner) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  // While the demand is on, the given profile is ignored; replace_host_profile and reconnect_host
  // are the ways to change it then.
  if (!w.owner_wanted(owner)) {
    w.profile = profile;
    turn_on(entry, w, w.owner_wanted(owner));
  }
  return bump_request(entry, w);
}

WaitPoint reconnect_host(HostEntry& entry, const HostProfile& profile) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  w.profile = profile;
  w.terminal_wanted = true;
  // Announced even if the demand was already on, which turn_on would have skipped.
  publish_host_entry_change(entry, w);
  return point_of(w);
}

WaitPoint want_forward(HostEntry& entry, const ForwardSpec& spec, std::optional<std::string> rule_id) {
  const std::string key = serialize_forward_spec(spec);
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  w.forwards[key] = spec;
  // Without a rule id, an earlier binding of the same key stays in place.
  if (rule_id) w.forward_rules[key] = std::move(*rule_id);
  turn_on(entry, w, w.terminal_wanted);
  const auto point = bump_request(entry, w);
  // Asking again for the same forward overwrites this with the newer request number.
  w.forward_asks[key] = point.request;
  return point;
}

std::optional<WaitPoint> stop_wanted_forward(HostEntry& entry, std::string_view forward_id) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  // Searches every id kept for each wanted forward, so a caller holding an id from an earlier run
  // still reaches the right one.
  auto it = std::find_if(w.forward_ids.begin(), w.forward_ids.end(), [&](const auto& kv) {
    return std::find(kv.second.begin(), kv.second.end(), forward_id) != kv.second.end();
  });
  if (it == w.forward_ids.end()) return std::nullopt;
  // Copied because erasing the history entry destroys the key that the other three maps still
  // need.
  const std::string key = it->first;
  w.forward_ids.erase(it);
  w.forwards.erase(key);
  w.forward_rules.erase(key);
  w.forward_asks.erase(key);
  return bump_request(entry, w);
}

std::optional<WaitPoint> remove_wanted_pane(HostEntry& entry, std::string_view pane_id) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  auto it = w.panes.find(std::string(pane_id));
  if (it == w.panes.end()) return std::nullopt;
  w.panes.erase(it);
  return bump_request(entry, w);
}

WaitPoint disconnect_host(HostEntry& entry) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  w.terminal_wanted = false;
  w.file_wanted = false;
  w.forwards.clear();
  w.forward_rules.clear();
  // With the histories gone, a later stop with an old id finds nothing and returns none.
  w.forward_ids.clear();
  w.forward_asks.clear();
  publish_host_entry_change(entry, w);
  return point_of(w);
}

std::optional<WaitPoint> mark_host_unlisted(HostEntry& entry) {
  if (is_quick_host_id(entry.id())) return std::nullopt;
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  // Unlike disconnect_host, this leaves the wanted forwards and their rule bindings in place.
  w.terminal_wanted = false;
  w.file_wanted = false;
  w.unlisted = true;
  publish_host_entry_change(entry, w);
  return point_of(w);
}

namespace {
// What a session is built from: a change here makes the host's sessions stale.
bool connection_settings_differ(const HostProfile& a, const HostProfile& b) {
  return a.host != b.host || a.port != b.port || a.username != b.username || a.auth != b.auth ||
         a.jump_chain != b.jump_chain || a.agent_forwarding != b.agent_forwarding || a.ssh_pool != b.ssh_pool;
}
}  // namespace

std::optional<WaitPoint> replace_host_profile(HostEntry& entry, const HostProfile& profile) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  if (w.profile == profile) return std::nullopt;
  // Must be judged before the new profile overwrites the old one. A port going from 22 to 2222
  // gives a new generation at once; a change outside the compared settings does so only while the
  // terminal slot is online.
  const bool reconnect = connection_settings_differ(w.profile, profile);
  w.profile = profile;
  // Connections built with the old settings, one being built, and a host
  // stopped after a rejected login all start over with the new ones.
  if (reconnect || entry.published()->snapshot.terminal.status == "online") {
    publish_host_entry_change(entry, w);
    return point_of(w);
  }
  return std::nullopt;
}

std::optional<WaitPoint> remove_rule_forwards(HostEntry& entry, const StaleRuleBinding& stale) {
  std::lock_guard lock(entry.mutex);
  auto& w = entry.wanted;
  bool removed = false;
  // Walks the rule bindings, so forwards started without a rule are not considered. `stale` is
  // called with the entry mutex held.
  for (auto it = w.forward_rules.begin(); it != w.forward_rules.end();) {
    if (!stale(it->first, it->second)) {
      ++it;
      continue;
    }
    w.forwards.erase(it->first);
    w.forward_ids.erase(it->first);
    w.forward_asks.erase(it->first);
    // Erased last, because the three erases above use the key stored in this element.
    it = w.forward_rules.erase(it);
    removed = true;
  }
  if (!removed) return std::nullopt;
  return bump_request(entry, w);
}

namespace {

core::AppError superseded() { return core::AppError(core::AppErrorCode::SshConnectionSuperseded); }

core::Task<core::Result<connections::Snapshot>> wait_on_strand(std::shared_ptr<HostEntry> entry, WaitPoint point) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both subscriptions are made once and kept across rounds, so each remembers what it has already
  // seen. The coroutine's own shared_ptr keeps the entry alive while it sleeps.
  auto demand = entry->demand_watch.subscribe();
  auto state = entry->state_watch.subscribe();
  for (;;) {
    // Marked before testing, so a change after the test ends the wait below at once.
    if (demand.borrow_and_mark() != point.generation) co_return superseded();
    const auto published = state.borrow_and_mark();
    const auto& s = published->snapshot;
    // A later request also answers an earlier one. For generation 4, request 7, a settled state at
    // 4 and 9 will do; request 6, an unsettled state or one still at generation 3 means waiting
    // on.
    if (s.generation == point.generation && s.request >= point.request && s.settled) co_return s;
    auto changed = co_await (demand.changed() || state.changed());
    // The variant tells which watch finished first; both carry a bool, and false means that the
    // watch closed, so no answer can come.
    const bool open = std::visit([](bool v) { return v; }, changed);
    if (!open) co_return superseded();
  }
}

}  // namespace

core::Task<core::Result<connections::Snapshot>> wait_for_connection_state(std::shared_ptr<HostEntry> entry,
                                                                          WaitPoint point) {
  // The race of the two watches runs on a strand of its own (see core/async/timeout.hpp).
  auto strand = boost::asio::make_strand(core::task_executor());
  // The `||` runs both waits at once, and the strand keeps their handlers from running at the same
  // time on different threads.
  co_return co_await core::run_on(strand, wait_on_strand(std::move(entry), point));
}

}  // namespace pallex::ssh
