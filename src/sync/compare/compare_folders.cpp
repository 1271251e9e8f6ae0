/*
 * Turns a compare request into a registered plan and the answer for it. compare_folders refuses
 * what it can without waiting, then takes the operation id, the claim on both roots and an SFTP
 * session, in that order; the first two are held by guards in the coroutine, so an early co_return
 * releases them. scan_sync_pair walks both trees on that session and returns inventories with the
 * exclusions already removed. The answer gets the full list of changes, the registry the
 * actionable ones and a digest of each inventory.
 */
#include "sync/compare/compare_folders.hpp"

#include "core/ids.hpp"
#include "core/operations.hpp"
#include "platform/local_fs.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "sync/limits.hpp"
#include "sync/patterns/excluded_paths.hpp"
#include "sync/patterns/exclusion_matcher.hpp"
#include "sync/scan/tree_scan.hpp"

#include <algorithm>
#include <iterator>

namespace pallex::sync {
namespace {

// Both limits are inclusive, and an empty list passes. The length is counted in bytes, so
// non-ASCII UTF-8 text reaches it with fewer characters.
bool within_pattern_limits(const std::vector<std::string>& patterns) {
  return patterns.size() <= kMaxExclusionPatterns &&
         std::all_of(patterns.begin(), patterns.end(),
                     [](const std::string& p) { return p.size() <= kMaxExclusionPatternBytes; });
}

// What a compare waits for while another one, a sync or a transfer works on its folders.
constexpr std::string_view kClaimWaitText = "another compare, sync or transfer on these folders";

bool holds_a_link(const Inventory& inventory) {
  return std::any_of(inventory.begin(), inventory.end(), [](const auto& e) { return e.second.kind == "symlink"; });
}

}  // namespace

core::Task<core::Result<ScannedPair>> scan_sync_pair(const CompareRequest& request, const core::CancelFlag& cancel,
                                            sftp::SftpClient& client, const std::optional<ProgressSink>& progress) {
  auto local_scan = scan_with_exclusions(cancel, request.local_path, request.excludes, nullptr, progress);
  auto local = co_await std::move(local_scan);
  if (!local) co_return std::move(local).error();
  auto remote_scan = scan_with_exclusions(cancel, request.remote_path, request.excludes, &client, progress);
  auto remote = co_await std::move(remote_scan);
  if (!remote) co_return std::move(remote).error();
  ScannedPair out{std::move(local->inventory), std::move(remote->inventory), std::move(local->skipped)};
  out.skipped.insert(out.skipped.end(), std::make_move_iterator(remote->skipped.begin()),
                     std::make_move_iterator(remote->skipped.end()));
  // Runs before the link check, so a link that either side excluded can no longer fail the
  // compare.
  collect_excluded_paths(out.local, out.remote, out.skipped);
  const Inventory& source = request.direction == CompareDirection::Upload ? out.local : out.remote;
  if (request.reject_symlinks && holds_a_link(source)) co_return core::fail(std::string(kSymlinkRejectedMessage));
  co_return std::move(out);
}

sftp::ScopeClaim build_compare_scope_claim(const CompareRequest& request) {
  std::optional<std::string> host_id = request.presentation_host_id;
  // A profile found for the session wins over the presentation's host id. That id stays only when
  // no profile is found, and it may be absent too.
  if (auto profile = ssh::find_host_profile_by_session(request.session_id)) host_id = profile->id;
  return sftp::build_scope_claim(request.session_id, std::move(host_id), request.local_path, request.remote_path);
}

core::Task<core::Result<Comparison>> compare_folders(CompareRequest request, std::optional<ProgressSink> progress) {
  if (!within_pattern_limits(request.excludes)) co_return core::fail(std::string(kTooManyPatternsMessage));
  for (const auto& [what, path] : {std::pair{"local path", &request.local_path}, {"remote path", &request.remote_path}})
    if (path->size() > sftp::kMaxTransferPathBytes)
      co_return core::fail(std::string(what) + " is longer than " + std::to_string(sftp::kMaxTransferPathBytes) +
                           " bytes");
  // A relative path would name a folder below the program's working folder.
  if (!platform::is_absolute_path(request.local_path)) co_return core::fail("local path is not absolute");
  // What can be refused now is refused before the wait for the claim.
  if (auto matcher = build_exclusion_matcher(request.excludes); !matcher) co_return std::move(matcher).error();
  if (auto root = check_local_scan_root(request.local_path); !root) co_return std::move(root).error();
  if (auto session = sftp::check_ssh_session_for_sftp(request.session_id); !session)
    co_return std::move(session).error();
  // Registered before the claim is requested, since the wait below watches this operation's cancel
  // flag.
  auto registered = core::register_operation(request.op_id);
  if (!registered) co_return std::move(registered).error();
  // Both go when this returns, the claim first.
  const std::unique_ptr<core::OperationGuard> operation = std::move(*registered);
  // Stays empty without a progress sink. Otherwise it refers to the progress parameter, which
  // lives in this coroutine's frame and so outlasts the awaited wait.
  std::function<void()> on_wait;
  if (progress) on_wait = [&progress] { emit_wait_progress(*progress, kClaimWaitText); };
  auto claiming =
      sftp::acquire_exclusive_scope(build_compare_scope_claim(request), operation->flag(), std::move(on_wait));
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::move(claimed).error();
  const sftp::ScopeGuard claim = std::move(*claimed);

  // Opened only under the claim, so a compare that is still waiting holds no SFTP session.
  auto opening = sftp::open_sftp_session(request.session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  sftp::SftpSession session = std::move(*opened);
  auto scanning = scan_sync_pair(request, operation->flag(), session.client(), progress);
  // The result is not tested yet: a failed scan must go through the close as well, and an early
  // return here would skip it. The close takes the scan's result along and hands back one result
  // for both.
  auto scanned = co_await std::move(scanning);
  // The plan is registered only once its session closed cleanly.
  auto closing = sftp::close_sftp_session(std::move(session), std::move(scanned));
  scanned = co_await std::move(closing);
  if (!scanned) co_return std::move(scanned).error();

  const Inventory& source = request.direction == CompareDirection::Upload ? scanned->local : scanned->remote;
  const Inventory& target = request.direction == CompareDirection::Upload ? scanned->remote : scanned->local;
  // Only the skipped list is moved out of scanned; both inventories are still needed for the
  // digests below.
  Comparison comparison{core::new_uuid_v4(),
                        std::make_shared<const std::vector<Change>>(plan_changes(source, target, request.mirror)),
                        std::move(scanned->skipped)};
  auto entry = std::make_unique<ComparisonEntry>();
  // The plan keeps what an apply may select: the unchanged, skipped and
  // blocked paths of a large tree would only hold memory.
  const auto& changes = *comparison.changes;
  // With nothing to drop, the answer and the registry share one vector; this includes an empty
  // plan, for which all_of is true. If one of three changes is not actionable, the registry gets
  // its own vector of two and the answer still lists three.
  if (std::all_of(changes.begin(), changes.end(), [](const Change& c) { return is_actionable(c.action); })) {
    entry->changes = comparison.changes;
  } else {
    std::vector<Change> actionable;
    std::copy_if(changes.begin(), changes.end(), std::back_inserter(actionable),
                 [](const Change& c) { return is_actionable(c.action); });
    entry->changes = std::make_shared<const std::vector<Change>>(std::move(actionable));
  }
  entry->local_digest = inventory_digest(scanned->local);
  entry->remote_digest = inventory_digest(scanned->remote);
  // Moved only now because direction and mirror were read from it above.
  entry->request = std::move(request);
  entry->recheck_on_apply = true;
  comparison_registry().register_compared(comparison.plan_id, std::move(entry));
  co_return std::move(comparison);
}

}  // namespace pallex::sync
