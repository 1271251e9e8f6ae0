/*
 * Decides whether a transfer may go on, from its own flags and two checks installed from outside.
 * Without an installed check the two tests differ: an owner counts as active, while a transfer
 * with a guard ends in an error. Both hooks sit in process-wide slots and are fetched anew at each
 * call, so one installed later counts from the next check on.
 */
#include "sftp/transfers/guard/sync_guard.hpp"

#include "core/hook_slot.hpp"

namespace pallex::sftp {
namespace {

core::HookSlot<SyncOwnerCheck>& owner_check_slot() {
  static auto* slot = new core::HookSlot<SyncOwnerCheck>;  // never destroyed: tasks may read it at exit
  return *slot;
}

core::HookSlot<SyncGuardCheck>& guard_check_slot() {
  static auto* slot = new core::HookSlot<SyncGuardCheck>;
  return *slot;
}

}  // namespace

void set_sync_owner_check(SyncOwnerCheck check) { owner_check_slot().set(std::move(check)); }
void set_sync_guard_check(SyncGuardCheck check) { guard_check_slot().set(std::move(check)); }

bool is_sync_owner_active(const std::optional<std::string>& owner) {
  if (!owner || !owner->starts_with(kSyncRuleOwnerPrefix)) return true;
  const auto check = owner_check_slot().get();
  return !check || check(*owner);
}

core::Task<core::Result<void>> check_sync_guard(std::shared_ptr<TransferEntry> entry, SftpClient& client,
                                                bool pause_stops) {
  if (entry->cancelled()) co_return core::AppError(core::AppErrorCode::SftpSyncCancelled, "cancelled");
  if (pause_stops && entry->paused()) co_return paused_error();
  const auto owner = entry->presentation.with([](const Presentation& p) { return p.task_id; });
  if (!is_sync_owner_active(owner)) co_return core::app_error_from_message("sync rule is paused or removed");
  // The guard is taken out under the spec's lock and used after it is released, so that lock is
  // not held across the co_await below.
  auto guard = entry->spec.with([](const std::optional<TransferSpec>& s) { return s ? s->sync_guard : core::SharedValue<Guard>(); });
  if (!guard) co_return core::Result<void>{};
  const auto check = guard_check_slot().get();
  // A planned state that nobody can verify must not be written over.
  if (!check) co_return core::app_error_from_message("sync guard cannot be checked: no sync side installed");
  co_return co_await check(std::move(*guard), client);
}

}  // namespace pallex::sftp
