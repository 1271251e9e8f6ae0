#pragma once
// The page's answers to a transfer's conflict question. Decisions are settled
// (a download's "rename" gets the first free local name beside the path it
// names, counting from 1), stored in the transfer's TransferSpec (so a restart does
// not ask again) and handed to the waiting job, which takes only decisions
// that answer its current question.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pallex::sftp {

// transfer_resolve_conflicts: "transfer not found: <id>"; "conflict request
// has expired" unless `request` is the transfer's current question and it is
// neither done, paused nor cancelled; then apply_conflict_decisions.
core::Task<core::Result<void>> resolve_conflicts(std::string id, std::uint64_t request, ConflictDecisions decisions);

// Settles, stores and delivers `decisions` for the question `request` (none:
// the current one, unchecked). "transfer has no spec", "rename target has no
// parent", "stat <candidate>: <error>", "conflict request has expired".
core::Task<core::Result<void>> apply_conflict_decisions(std::string id, ConflictDecisions decisions,
                                                        std::optional<std::uint64_t> request);

}  // namespace pallex::sftp
