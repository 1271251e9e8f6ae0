/*
 * Looks up one operation's transfers in the transfer registry and turns those that ended well into
 * records of what their guards expected. Each record's id sits at the same index in ids, and that
 * list is what the last function takes to drop the entries from the registry.
 */
#include "sync/run/rule_transfers.hpp"

#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

namespace pallex::sync {

bool has_unfinished_rule_transfer(const std::string& op_id) { return !sftp::find_transfers_by_task(op_id).empty(); }

FinishedRuleTransfers finished_rule_transfers(const std::string& op_id, const std::string& local_root,
                                              const std::string& remote_root) {
  FinishedRuleTransfers out;
  for (const auto& [id, entry] : sftp::snapshot_transfer_registry()) {
    // An entry that is done but has a worker running again is passed over.
    if (!entry->done.load() || entry->running.load()) continue;
    if (entry->presentation.with([](const sftp::Presentation& p) { return p.task_id; }) != op_id) continue;
    if (entry->error.with([](const std::optional<std::string>& e) { return e.has_value(); })) continue;
    const auto spec = entry->spec.copy();
    if (!spec || !spec->sync_guard) continue;
    const sftp::Guard& guard = *spec->sync_guard;
    // Roots are compared as exact strings: a transfer started for /a does not match /a/.
    if (guard.local_root != local_root || guard.remote_root != remote_root) continue;
    out.ids.push_back(id);
    out.transfers.push_back(FinishedRuleTransfer{spec->direction == sftp::TransferDirection::Download, guard.path,
                                                 guard.local, guard.remote});
  }
  return out;
}

void forget_taken_rule_transfers(const std::vector<std::string>& ids) {
  for (const auto& id : ids) (void)sftp::forget_transfer(id);  // completed: no partial file is left to remove
}

}  // namespace pallex::sync
