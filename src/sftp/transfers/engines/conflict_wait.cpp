/*
 * Waits in a loop for the answer to a transfer's conflict question, looking at the pending
 * decisions, then the stop flags, then sleeping for a bounded time.
 */
#include "sftp/transfers/engines/conflict_wait.hpp"

#include "core/async/timeout.hpp"
#include "sftp/limits.hpp"

namespace pallex::sftp {

void clear_pending_decisions(TransferEntry& entry) { entry.pending_decisions.set(PendingDecisions{}); }

core::Task<core::Result<ConflictDecisions>> select_with_stop(std::shared_ptr<TransferEntry> entry) {
  for (;;) {
    PendingDecisions taken = entry->pending_decisions.with([](PendingDecisions& p) { return std::exchange(p, {}); });
    // An answer to request 1 while 2 is current is dropped here, already taken out of the entry.
    if (taken.decisions && taken.request == entry->conflict_request.load()) co_return std::move(*taken.decisions);
    if (auto stopped = check_stop_flags(*entry); !stopped) co_return std::move(stopped).error();
    // Notice and timeout lead to the same fresh look, so a missed notice only delays the answer.
    auto woken = entry->decisions_notice.wait();
    (void)co_await core::async::with_timeout(std::move(woken), kDecisionStopCheck);
  }
}

}  // namespace pallex::sftp
