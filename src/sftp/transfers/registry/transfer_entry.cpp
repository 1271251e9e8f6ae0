/*
 * Creates a transfer's run-time state and turns its stop flags into errors that app_error_is can
 * later tell from real failures by their text.
 */
#include "sftp/transfers/registry/transfer_entry.hpp"

#include "core/ids.hpp"

namespace pallex::sftp {

std::shared_ptr<TransferEntry> new_transfer_entry() {
  auto entry = std::make_shared<TransferEntry>();
  entry->owner.set(core::new_uuid_v4());
  entry->fresh_owner = true;  // a new token names no file yet
  entry->rate.set(RateSample{std::chrono::steady_clock::now(), 0, 0.0});
  return entry;
}

core::AppError cancelled_error() { return core::app_error_from_message("cancelled"); }
core::AppError paused_error() { return core::app_error_from_message("paused"); }

core::Result<void> check_stop_flags(const TransferEntry& entry) {
  // Cancel is tested first, so a transfer that is both paused and cancelled stops as cancelled.
  if (entry.cancelled()) return cancelled_error();
  if (entry.paused()) return paused_error();
  return {};
}

bool app_error_is(const core::AppError& error, std::string_view text) {
  // A detail that differs does not settle it; the code's text is still compared.
  if (error.detail && *error.detail == text) return true;
  return core::app_error_code_text(error.code) == text;
}

}  // namespace pallex::sftp
