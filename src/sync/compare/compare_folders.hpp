#pragma once
// A compare of a local folder with a remote one: it only reads. In order:
//   1. at most 200 patterns of at most 512 bytes each ("too many or overly
//      long exclusion patterns"), paths of at most 4096 bytes ("local path is
//      longer than 4096 bytes"), a local path that is absolute, patterns that
//      compile ("sftp.sync_invalid_exclusion"), a local root the scan takes
//      (check_local_scan_root) and a connected SSH session
//      ("sftp.ssh_session_not_found: <id>"), all before any wait;
//   2. its opId registered ("operation already running"), so that
//      file_operation_cancel stops it;
//   3. an exclusive claim on both roots (the session's saved host, or the
//      presentation's hostId), waited for in 40 ms steps until granted or
//      cancelled ("sftp.sync_cancelled"); with `progress`, one
//      {"phase":"wait"} progress says what it waits for as the wait begins;
//   4. an SFTP session of its own;
//   5. the local scan, then the remote one, with the same patterns;
//   6. whatever either side excluded removed from both, with what lies below;
//   7. with rejectSymlinks, a link on the source side fails the compare
//      ("symbolic link rejected by transfer policy");
//   8. one change per path, in byte order;
//   9. the session closed: a failed close fails the compare
//      ("sftp.close_subsystem_failed: ...");
//  10. only then the plan registered under a fresh plan id, after the aging
//      and the eviction of older plans.
// Every way out releases the claim and the opId; a failed compare registers
// nothing. Scan progress goes to `progress` when given.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "sync/compare/compare_request.hpp"
#include "core/operations.hpp"
#include "sftp/client.hpp"
#include "sync/compare/comparison.hpp"
#include "sync/scan/inventory.hpp"
#include "sync/scan/scan_progress.hpp"

#include <optional>
#include <string_view>

namespace pallex::sync {

inline constexpr std::string_view kTooManyPatternsMessage = "too many or overly long exclusion patterns";
inline constexpr std::string_view kSymlinkRejectedMessage = "symbolic link rejected by transfer policy";

// The claim on both roots: the session, the id of the saved host whose
// connection owns the session (else the presentation's hostId), both roots.
sftp::ScopeClaim build_compare_scope_claim(const CompareRequest& request);

// Both trees of a request scanned on an open session, the local one first
// (the arguments are borrowed: keep them alive until it is done),
// with the request's patterns; whatever either side excluded removed from
// both; with rejectSymlinks a link on the source side fails. The compare's
// scans, and the apply's rescan.
struct ScannedPair {
  Inventory local, remote;
  std::vector<core::PathResult> skipped;
};
core::Task<core::Result<ScannedPair>> scan_sync_pair(const CompareRequest& request, const core::CancelFlag& cancel,
                                                    sftp::SftpClient& client, const std::optional<ProgressSink>& progress);

core::Task<core::Result<Comparison>> compare_folders(CompareRequest request, std::optional<ProgressSink> progress);

}  // namespace pallex::sync
