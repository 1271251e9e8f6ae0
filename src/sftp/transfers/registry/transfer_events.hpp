#pragma once
// The two transfer events: "transfer://<id>" with a TransferProgress, and
// "transfers://changed" with a transfer's TransferSummary. Summaries go out
// under one process-wide lock (the transfers-changed lock) that the full list
// holds while it is built, so the page never gets a summary older than one
// it has already seen for the same transfer. Sending never fails a caller.

#include "sftp/transfers/registry/transfer_entry.hpp"
#include "sftp/transfers/registry/transfer_progress.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace pallex::sftp {

// Sends `progress` on `event_name`. When the name is "transfer://<id>" of a
// registered transfer it is also stored first as the entry's last progress (a
// progress without folder or stage keeps the stored ones), needsConflicts
// (even empty) raises the conflict request number, and the summary goes out.
// The event carries `progress` as given, not the merged copy.
void emit_transfer_progress(std::string_view event_name, const TransferProgress& progress);

// Raises the entry's revision and sends its summary on "transfers://changed"
// (nothing for an entry without a TransferSpec; the revision stays raised).
void emit_transfers_changed(const std::string& id, TransferEntry& entry);

// Takes the transfer out of the registry and sends {"id", "revision" (raised
// by 1), "removed": true} on "transfers://changed", under the transfers-changed lock.
void remove_and_announce(const std::string& id, TransferEntry& entry);

// "transfers://persistence-error" with the text of a failed journal save.
void emit_persistence_error(const std::string& text);

}  // namespace pallex::sftp
