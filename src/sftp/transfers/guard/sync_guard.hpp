#pragma once
// What a transfer asks of the sync subsystem, which lies above this one: the
// sync side installs both hooks at start-up; until then every owner is
// active, and a transfer that carries a Guard fails instead of writing
// unchecked.
//
// check_sync_guard is what the engines await before they touch a source and
// again right before they replace a target: it stops a cancelled or paused
// transfer, one whose sync rule is no longer active, and one whose planned
// state (its TransferSpec's Guard) no longer holds on either side.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::sftp {

// The owner text of the transfers of a sync rule: this prefix and the rule id.
inline constexpr std::string_view kSyncRuleOwnerPrefix = "sync-rule:";

// Whether the owner text names a sync rule that may go on (it is handed
// texts that begin with kSyncRuleOwnerPrefix only). Called with no lock held.
using SyncOwnerCheck = std::function<bool(const std::string& owner)>;
void set_sync_owner_check(SyncOwnerCheck check);

// Verifies a Guard on both sides (the local one first; the remote one through
// the transfer's SFTP client): "sync root changed: <root>", "path changed
// during sync; compare again: <path>", or the failure of describing an entry.
using SyncGuardCheck = std::function<core::Task<core::Result<void>>(Guard guard, SftpClient& client)>;
void set_sync_guard_check(SyncGuardCheck check);

// True without an owner text or for one that does not begin with
// "sync-rule:"; otherwise what the installed check says (true while none is).
bool is_sync_owner_active(const std::optional<std::string>& owner);

// In order: the cancel flag ("sftp.sync_cancelled: cancelled"), the pause
// flag ("paused"), the owner (the presentation's taskId: "sync rule is paused
// or removed"), then the TransferSpec's Guard when it has one. A transfer without an
// owner rule and without a guard passes after the flag checks; one with a
// guard fails while no check is installed. With `pause_stops` false the pause
// flag is passed over (files whose bytes are all in may still be committed).
core::Task<core::Result<void>> check_sync_guard(std::shared_ptr<TransferEntry> entry, SftpClient& client,
                                                bool pause_stops = true);

}  // namespace pallex::sftp
