#include "ssh/forwards/forward_entry.hpp"

#include "ssh/forwards/loopback_host.hpp"

namespace pallex::ssh {

ForwardKey forward_key(std::string_view bind_host, std::uint16_t port) {
  return ForwardKey{normalize_loopback_host(bind_host), port};
}

ForwardKey forward_key(const ForwardEntry& entry) { return forward_key(entry.spec.bind_host, entry.actual_port); }

// ---- ForwardRegistry ----

ForwardRegistry& forward_registry() {
  // Never destroyed: a task may still let go of an entry while the process exits.
  static auto* registry = new ForwardRegistry();
  return *registry;
}

std::vector<ForwardEntryPtr> forwards_of_session(const std::string& session_id) {
  std::vector<ForwardEntryPtr> out;
  for (auto& [id, entry] : forward_registry().entries())
    if (entry->session_id == session_id) out.push_back(std::move(entry));
  return out;
}

// ---- RemoteForwards ----

void RemoteForwards::insert(ForwardEntryPtr entry) {
  auto key = forward_key(*entry);
  std::lock_guard lock(mutex_);
  by_key_[std::move(key)] = std::move(entry);
}

void RemoteForwards::remove(const std::vector<ForwardKey>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys) by_key_.erase(key);
}

bool RemoteForwards::empty() const {
  std::lock_guard lock(mutex_);
  return by_key_.empty();
}

ForwardEntryPtr RemoteForwards::match_forwarded_tcpip(std::string_view connected_address,
                                                      std::uint32_t connected_port) const {
  // A port outside 16 bits names no forward of ours.
  if (connected_port > 0xFFFF) return nullptr;
  const auto key = forward_key(connected_address, static_cast<std::uint16_t>(connected_port));
  std::lock_guard lock(mutex_);
  // Only remote forwards take connections from the server: a local or dynamic
  // forward's target is ours to choose, never the server's.
  auto is_remote = [](const ForwardEntryPtr& e) { return e->spec.kind == ForwardKind::Remote; };
  if (auto it = by_key_.find(key); it != by_key_.end() && is_remote(it->second)) return it->second;
  // A server may report an address other than the one the forward was bound
  // as ("::" for "0.0.0.0"): then the port decides, but only when exactly one
  // remote forward listens on it.
  ForwardEntryPtr candidate;
  for (const auto& [k, entry] : by_key_) {
    if (k.port != key.port || !is_remote(entry)) continue;
    if (candidate) return nullptr;
    candidate = entry;
  }
  return candidate;
}

core::Task<void> stop_session_forwards(const std::string& session_id, RemoteForwards& session_forwards,
                                       CancelRemoteForward cancel_remote) {
  const auto entries = forwards_of_session(session_id);
  std::vector<ForwardKey> keys;
  std::vector<std::string> ids;
  for (const auto& entry : entries) {
    keys.push_back(forward_key(*entry));
    ids.push_back(entry->id);
  }
  for (const auto& entry : entries) {
    entry->stop_flag->store(true);
    entry->stop_signal->notify();
    if (entry->spec.kind == ForwardKind::Remote && !entry->error && cancel_remote)
      co_await cancel_remote(entry->spec.bind_host, entry->actual_port);
  }
  session_forwards.remove(keys);
  for (const auto& id : ids) forward_registry().remove(id);
}

}  // namespace pallex::ssh
