/*
 * Starts a scan of one side of a sync pair: a request with a client gets the remote walk, one
 * without gets the local walk as a blocking job. scan_with_exclusions builds the matcher and a
 * request for the whole tree and hands both to scan_sync_trees, while check_local_scan_root only
 * examines the root.
 */
#include "sync/scan/tree_scan.hpp"

#include "platform/local_fs.hpp"
#include "sync/scan/scan_errors.hpp"
#include "sync/scan/scan_walks.hpp"

namespace pallex::sync {

core::Result<void> check_local_scan_root(const std::string& root) {
  auto info = platform::entry_info(root);
  if (!info) return map_local_sync_path_error(root, info.error());
  if (info->kind == platform::EntryKind::Dir) return {};
  // A socket or FIFO is neither a folder nor regular, so it is refused like a link; a regular file
  // falls through to the message below.
  if (info->kind == platform::EntryKind::Symlink || !info->regular)
    return core::fail(std::string(kRootNotRealDirectoryMessage));
  return core::fail(std::string(kRootNotDirectoryMessage));
}

core::Task<core::Result<TreeScan>> scan_sync_trees(ScanRequest request, const ExclusionMatcher& matcher) {
  if (request.client) {
    auto walk = detail::walk_remote_tree(request, matcher);
    co_return co_await std::move(walk);
  }
  // The job borrows the request and the matcher: this frame outlives it.
  auto walk = core::join_blocking_result([&request, &matcher] { return detail::walk_local_tree(request, matcher); });
  co_return co_await std::move(walk);
}

core::Task<core::Result<TreeScan>> scan_with_exclusions(core::CancelFlag cancel, std::string root,
                                                        std::vector<std::string> patterns, sftp::SftpClient* client,
                                                        std::optional<ProgressSink> progress) {
  // The matcher lives in this frame and the scan only borrows it, so the scan has to be awaited
  // here.
  auto matcher = build_exclusion_matcher(patterns);
  if (!matcher) co_return std::move(matcher).error();
  ScanRequest request{std::move(cancel), std::move(root), "", client, std::move(progress)};
  auto scan = scan_sync_trees(std::move(request), *matcher);
  co_return co_await std::move(scan);
}

}  // namespace pallex::sync
