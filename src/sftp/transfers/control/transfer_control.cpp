#include "sftp/transfers/control/transfer_control.hpp"

#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

namespace pallex::sftp {

void mark_transfer_cancelled(std::string_view id) {
  if (auto entry = lookup_transfer(id)) {
    entry->waiting_for_connection = false;
    entry->cancel->store(true);
    entry->pause->store(false);
    entry->done = true;
    entry->error.set("cancelled");
    TransferProgress p;
    p.transferred = entry->transferred.load();
    p.total = entry->total.load();
    p.done = true;
    p.error = "cancelled";
    emit_transfer_progress(transfer_event_name(id), p);
  }
}

core::Result<void> cancel_transfer(std::string_view id) {
  mark_transfer_cancelled(id);
  return save_transfer_journal();
}

core::Result<void> cancel_transfers_of_task(std::string_view task_id) {
  for (const auto& id : find_transfers_by_task(task_id)) mark_transfer_cancelled(id);
  return save_transfer_journal();
}

}  // namespace pallex::sftp
