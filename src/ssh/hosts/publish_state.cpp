/*
 * Turns a supervisor pass's Snapshot into the host's published state, and answers from that state
 * which file session is online. publish_connection_state checks, completes and compares the
 * Snapshot under the entry mutex and sends the events after releasing it. The forward ids it
 * gathers on the way let stop_wanted_forward find a forward by an earlier id.
 */
#include "ssh/hosts/publish_state.hpp"

#include "core/events.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/session/session_registry.hpp"

#include <algorithm>
#include <charconv>

namespace pallex::ssh {
namespace {

// A running forward's wanted ForwardSpec; a target port that is not a u16 reads as 0.
ForwardSpec spec_of(const connections::ForwardInfo& f) {
  std::uint16_t port = 0;
  const auto* begin = f.target_port.data();
  const auto* end = begin + f.target_port.size();
  // from_chars stops at the first non-digit and may already have stored a number, so "80x" needs
  // the end test and the reset; "70000" and an empty text fail through ec.
  if (auto [p, ec] = std::from_chars(begin, end, port); ec != std::errc() || p != end) port = 0;
  return ForwardSpec{f.kind, f.bind_host, f.bind_port, f.target_host, port};
}

void remember_forward_ids(WantedHostState& w, const std::vector<connections::ForwardInfo>& forwards) {
  for (const auto& f : forwards) {
    const std::string key = serialize_forward_spec(spec_of(f));
    // A forward that is no longer wanted gets no history, or a late stop could match a key that is
    // gone.
    if (!w.forwards.contains(key)) continue;
    auto& ids = w.forward_ids[key];
    if (std::find(ids.begin(), ids.end(), f.id) != ids.end()) continue;
    ids.push_back(f.id);
    if (ids.size() > kForwardIdHistory) ids.erase(ids.begin());
  }
}

}  // namespace

void publish_connection_state(HostEntry& entry, std::uint64_t generation, connections::Snapshot snapshot) {
  PublishedStatePtr published;
  bool forwards_changed = false;
  {
    std::lock_guard lock(entry.mutex);
    auto& w = entry.wanted;
    if (generation != w.generation) return;  // a superseded pass leaves no trace
    remember_forward_ids(w, snapshot.forwards);

    const auto old = entry.published();
    snapshot.removed = w.unlisted || w.removed;
    // Taking over the old revision keeps it out of the comparison below; otherwise a pass that
    // found nothing new would still publish.
    snapshot.revision = old->snapshot.revision;
    if (snapshot == old->snapshot) return;

    snapshot.revision = old->snapshot.revision + 1;
    // Compared before the Snapshot is moved from.
    forwards_changed = snapshot.forwards != old->snapshot.forwards;
    published = make_published_state(std::move(snapshot));
    entry.state_watch.send(published);
  }
  // Sent outside the entry mutex. One task publishes for a host, so the
  // events still leave in revision order.
  const auto& s = published->snapshot;
  if (forwards_changed)
    core::emit_event("forward://changed", core::Json{{"hostId", s.host_id}, {"sessionId", s.terminal.session_id}});
  core::emit_event_text("connections://changed", published->json);
}

std::optional<std::string> find_online_session(std::string_view host_id,
                                               const std::function<bool(std::string_view)>& is_alive) {
  auto entry = lookup_host_entry(host_id);
  if (!entry) return std::nullopt;
  const auto state = (*entry)->published();
  const auto& file = state->snapshot.file;
  // The status is only as fresh as the last published pass, so the session itself is asked too.
  if (file.status != "online" || !is_alive(file.session_id)) return std::nullopt;
  return file.session_id;
}

std::optional<std::string> find_online_session(std::string_view host_id) {
  return find_online_session(host_id, [](std::string_view id) { return is_ssh_session_alive(std::string(id)); });
}

}  // namespace pallex::ssh
