/*
 * Keeps the process-wide map of transfer entries and answers questions about the SSH sessions they
 * use. Entries are handed out as shared pointers, so one that was looked up or copied out outlives
 * its removal from the map. Both insert functions set the entry's id before it enters the map, and
 * the snapshots rely on that to pair entries with ids.
 */
#include "sftp/transfers/registry/transfer_registry.hpp"

#include "core/ids.hpp"
#include "ssh/session/connection_actor.hpp"
#include "ssh/session/session_registry.hpp"

#include <atomic>

namespace pallex::sftp {

TransferRegistry& transfer_registry() {
  static auto* registry = new TransferRegistry;  // never destroyed: tasks may read it while the process exits
  return *registry;
}

std::pair<std::string, std::shared_ptr<TransferEntry>> register_new_transfer() {
  auto entry = new_transfer_entry();
  for (;;) {
    std::string id = core::new_uuid_v4();
    entry->id = id;
    if (transfer_registry().try_insert(id, entry)) return {std::move(id), std::move(entry)};
  }
}

std::size_t insert_new_transfer_entries(TransferPairs pairs) {
  return transfer_registry().with_lock([&](auto& map) {
    std::size_t inserted = 0;
    for (auto& [id, entry] : pairs) {
      // For new ids a, b, a the third pair is skipped and the result is 2. A skipped entry is left
      // as it was, its id not written.
      if (map.count(id)) continue;
      entry->id = id;
      map.emplace(std::move(id), std::move(entry));
      ++inserted;
    }
    return inserted;
  });
}

std::shared_ptr<TransferEntry> lookup_transfer(std::string_view id) {
  auto found = transfer_registry().get(std::string(id));
  return found ? std::move(*found) : nullptr;
}

core::Result<std::shared_ptr<TransferEntry>> find_transfer(std::string_view id) {
  if (auto entry = lookup_transfer(id)) return entry;
  return core::fail("transfer not found: " + core::echoed_id(id));
}

namespace {

std::atomic<std::uint64_t>& removals() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

}  // namespace

std::shared_ptr<TransferEntry> remove_transfer(std::string_view id) {
  auto removed = transfer_registry().remove(std::string(id));
  // Counted only when an entry really came out. A pass that finds the count unchanged since its
  // snapshot can skip looking each entry up again.
  if (removed) ++removals();
  return removed ? std::move(*removed) : nullptr;
}

std::uint64_t transfer_removals() { return removals().load(); }

std::vector<std::shared_ptr<TransferEntry>> snapshot_transfer_entries() {
  // Under the lock only the entries are copied (no texts, so no allocation per entry).
  std::vector<std::shared_ptr<TransferEntry>> entries;
  transfer_registry().with_lock([&](const auto& map) {
    entries.reserve(map.size());
    for (const auto& [id, entry] : map) entries.push_back(entry);
  });
  return entries;
}

TransferPairs snapshot_transfer_registry() {
  auto entries = snapshot_transfer_entries();
  TransferPairs pairs;
  pairs.reserve(entries.size());
  for (auto& entry : entries) pairs.emplace_back(entry->id, std::move(entry));
  return pairs;
}

std::vector<std::string> find_transfers_by_task(std::string_view task_id) {
  return transfer_registry().with_lock([&](const auto& map) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : map) {
      if (entry->done.load()) continue;
      // Takes the presentation lock inside the registry lock, so code that holds an entry's
      // presentation must not call into the registry.
      const bool same = entry->presentation.with([&](const Presentation& p) { return p.task_id && *p.task_id == task_id; });
      if (same) ids.push_back(id);
    }
    return ids;
  });
}

bool has_ssh_session(const std::string& session_id) { return ssh::lookup_ssh_session(session_id).ok(); }

bool ssh_session_open(const std::string& session_id) {
  auto session = ssh::lookup_ssh_session(session_id);
  return session.ok() && !(*session)->closing() && (*session)->target() && (*session)->target()->transport_open();
}

core::Task<std::optional<std::uint64_t>> dark_link_heard(std::string session_id, std::chrono::milliseconds limit) {
  auto session = ssh::lookup_ssh_session(session_id);
  if (!session.ok() || (*session)->closing() || !(*session)->target()) co_return std::nullopt;
  auto link = (*session)->target();
  auto hearing = link->hear_from_peer(limit);
  // A true result means the peer was heard. The transport is checked again because it may have
  // closed during the wait, and a closed link does not count as dark.
  if (co_await std::move(hearing) || !link->transport_open()) co_return std::nullopt;
  co_return link->bytes_heard();
}

bool still_dark(const std::optional<DarkLink>& dark, const std::string& session_id) {
  if (!dark || dark->session_id != session_id) return false;
  auto session = ssh::lookup_ssh_session(session_id);
  // With 500 bytes recorded, a count still at 500 gives true and 620 gives false. A session that
  // is gone or has no target also gives true, since nothing shows that its server has sent more.
  return !session.ok() || !(*session)->target() || (*session)->target()->bytes_heard() == dark->bytes_heard;
}

std::string transfer_event_name(std::string_view id) { return "transfer://" + std::string(id); }

}  // namespace pallex::sftp
