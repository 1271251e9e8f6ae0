#include "sync/scan/tree_scan.hpp"

#include "sync/scan/scan_walks.hpp"

namespace pallex::sync {

core::Task<core::Result<TreeScan>> scan_sync_trees(ScanRequest request, const ExclusionMatcher& matcher) {
  if (request.client) co_return co_await detail::walk_remote_tree(request, matcher);
  // The job borrows the request and the matcher: this frame outlives it.
  co_return co_await core::join_blocking_result(
      [&request, &matcher] { return detail::walk_local_tree(request, matcher); });
}

core::Task<core::Result<TreeScan>> scan_with_exclusions(core::CancelFlag cancel, std::string root,
                                                        const std::vector<std::string>& patterns,
                                                        sftp::SftpClient* client, std::optional<ProgressSink> progress) {
  auto matcher = build_exclusion_matcher(patterns);
  if (!matcher) co_return std::move(matcher).error();
  ScanRequest request{std::move(cancel), std::move(root), "", client, std::move(progress)};
  co_return co_await scan_sync_trees(std::move(request), *matcher);
}

}  // namespace pallex::sync
