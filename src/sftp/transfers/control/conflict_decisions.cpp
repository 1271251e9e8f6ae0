/*
 * Carries the answers to a conflict question from a command to the job waiting on it. The question
 * is checked, a download's renames are settled on a blocking thread, and the decisions are then
 * stored in the spec and delivered. Because the transfer can change while the coroutine is
 * suspended, a numbered request is checked again after the settling.
 */
#include "sftp/transfers/control/conflict_decisions.hpp"

#include "sftp/transfers/engines/free_names.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <set>

namespace pallex::sftp {
namespace {

// True only for the moment of the call: the fields are read one after another with no lock held
// here.
bool question_open(const TransferEntry& e, std::uint64_t request) {
  return e.conflict_request.load() == request && !e.done.load() && !e.paused() && !e.cancelled();
}

// Every rename of a download moves to a free name, no two of one call to the same.
core::Result<void> settle_renames(ConflictDecisions& decisions) {
  // Shared by the whole loop because names picked earlier may not be on disk yet; a disk check
  // alone could give two renames of one path the same name.
  std::set<std::string> taken;
  for (auto& [path, decision] : decisions) {
    if (decision.action != DownloadConflict::Action::Rename) continue;
    auto free = settle_local_free_name(decision.local_path, taken);
    if (!free) return std::move(free).error();
    decision.local_path = std::move(*free);
  }
  return {};
}

}  // namespace

core::Task<core::Result<void>> resolve_conflicts(std::string id, std::uint64_t request, ConflictDecisions decisions) {
  auto found = find_transfer(id);
  if (!found) co_return std::move(found).error();
  if (!question_open(**found, request)) co_return core::fail("conflict request has expired");
  auto applying = apply_conflict_decisions(std::move(id), std::move(decisions), request);
  co_return co_await std::move(applying);
}

core::Task<core::Result<void>> apply_conflict_decisions(std::string id, ConflictDecisions decisions,
                                                        std::optional<std::uint64_t> request) {
  auto found = find_transfer(id);
  if (!found) co_return std::move(found).error();
  std::shared_ptr<TransferEntry> entry = std::move(*found);
  // Read before the settling: if question 4 is open now and 5 replaces it meanwhile, an unnumbered
  // answer is still delivered as one to 4.
  const std::uint64_t answering = request.value_or(entry->conflict_request.load());
  const auto spec = entry->spec.copy();
  if (!spec) co_return core::fail("transfer has no spec");
  if (spec->direction == TransferDirection::Download) {
    auto settled = co_await core::join_blocking_result([&] { return settle_renames(decisions); });
    if (!settled) co_return settled;
  }
  if (request && !question_open(*entry, *request)) co_return core::fail("conflict request has expired");
  // Copies the decisions; the delivery below moves them, so the order matters.
  entry->spec.with([&](std::optional<TransferSpec>& s) {
    if (s) s->conflicts = decisions;
  });
  // Set before the notice, so that a woken job finds them.
  entry->pending_decisions.set(PendingDecisions{answering, std::move(decisions)});
  entry->decisions_notice.notify();
  co_return core::Result<void>{};
}

}  // namespace pallex::sftp
