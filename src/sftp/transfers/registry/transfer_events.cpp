/*
 * Turns changes of a transfer into core events. Progress for a registered transfer is first merged
 * into its entry, then the summary built from that entry goes out, and the progress itself follows
 * last. Raising the revision and sending share one hold of the entry's summary_mutex, so these
 * events leave in revision order.
 */
#include "sftp/transfers/registry/transfer_events.hpp"

#include "core/events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/registry/transfer_views.hpp"

#include <mutex>

namespace pallex::sftp {
namespace {

constexpr std::string_view kTransferEventPrefix = "transfer://";

std::mutex& transfers_changed_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

void emit_transfer_progress(std::string_view event_name, const TransferProgress& progress) {
  if (event_name.starts_with(kTransferEventPrefix)) {
    const std::string id(event_name.substr(kTransferEventPrefix.size()));
    if (auto entry = lookup_transfer(id)) {
      if (progress.needs_conflicts) ++entry->conflict_request;
      entry->last_progress.with([&](ShownProgress& shown) { shown.merge(progress); });
      emit_transfers_changed(id, *entry);
    }
  }
  core::emit_event(event_name, transfer_progress_json(progress));
}

void emit_transfers_changed(const std::string& id, TransferEntry& entry) {
  std::lock_guard lock(entry.summary_mutex);
  ++entry.revision;
  if (auto summary = serialize_transfer_summary(id, entry)) core::emit_event("transfers://changed", *summary);
}

void remove_and_announce(const std::string& id, TransferEntry& entry) {
  std::lock_guard lock(transfers_changed_mutex());
  // Held across the removal and its event: a list being built takes this lock for each entry, so
  // it reads the transfer before the removal or finds it unregistered.
  std::lock_guard summary(entry.summary_mutex);
  (void)remove_transfer(id);
  const std::uint64_t revision = ++entry.revision;
  core::emit_event("transfers://changed", core::Json{{"id", id}, {"revision", revision}, {"removed", true}});
}

void emit_persistence_error(const std::string& text) { core::emit_event("transfers://persistence-error", core::Json(text)); }

}  // namespace pallex::sftp
