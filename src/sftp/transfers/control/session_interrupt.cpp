/*
 * Puts the unfinished transfers of an ended SSH session on hold in one pass over a snapshot of the
 * registry, telling workers through their entry's flags and waiting for none of them.
 */
#include "sftp/transfers/control/session_interrupt.hpp"

#include "core/runtime.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

namespace pallex::sftp {

std::uint64_t interrupt_session_transfers(const std::string& session_id) {
  std::uint64_t held = 0;
  for (const auto& [id, entry] : snapshot_transfer_registry()) {
    if (entry->done.load()) continue;
    const bool on_session = entry->spec.with(
        [&](const std::optional<TransferSpec>& s) { return s && s->session_id == session_id; });
    if (!on_session) continue;
    ++held;
    if (!entry->paused()) {
      entry->waiting_for_connection = true;
      // Set after waiting_for_connection, so a worker that sees the pause can already find the
      // reason for it.
      if (entry->running.load()) entry->pause->store(true);
    }
    emit_transfers_changed(id, *entry);
  }
  // Saved on the blocking pool: the SSH supervisor that calls this goes on at once.
  core::run_blocking([] { (void)save_transfer_journal(); });
  return held;
}

}  // namespace pallex::sftp
