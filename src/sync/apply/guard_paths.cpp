/*
 * Compares what stands at a root, at a path's ancestors and at the path itself with an expected
 * inventory, and fails at the first difference. The one-sided check splits the path, examines the
 * root and all prefixes in a single batch, then judges the answers in order. The transfer check
 * builds an expectation for each side from the guard, runs the one-sided check for both together
 * and returns the local failure ahead of the remote one.
 */
#include "sync/apply/guard_paths.hpp"

#include "sftp/file_entry.hpp"
#include "sync/compare/identity_compare.hpp"
#include "sync/scan/sync_entry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>

namespace pallex::sync {
namespace {

// The path's parts, or nothing when one is empty, "." or "..".
std::optional<std::vector<std::string_view>> path_parts(std::string_view path) {
  // The parts are views into the caller's text and hold only while it lives.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    // An empty path, a leading or trailing slash and "a//b" each yield an empty part, so they end
    // here.
    if (!sftp::is_valid_entry_name(part)) return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

core::Task<core::Result<void>> verify_guard_paths(std::string root, std::string path, const Inventory& expected,
                                                  sftp::SftpClient* client) {
  const auto parts = path_parts(path);
  if (!parts) co_return core::fail(std::string(kNotRelativePathPrefix) + path);
  // "root/" would name what a link there points to: the root is examined
  // without its slash. Every part is looked at in one go; the answers are
  // judged from the top down, so a part below the first that decides is never
  // judged.
  const std::string root_path = sync_root_path(root);
  // For "a/b" the prefixes are "a" and "a/b", while paths also has the root in front. That is why
  // found[i + 1] and paths[i + 1] belong to prefixes[i].
  std::vector<std::string> prefixes;
  std::vector<std::string> paths{root_path};
  for (const auto part : *parts) {
    std::string prefix = prefixes.empty() ? std::string(part) : prefixes.back() + '/' + std::string(part);
    paths.push_back(sync_entry_path(root_path, prefix));
    prefixes.push_back(std::move(prefix));
  }
  auto describing = stat_sync_entries(paths, client);
  auto found = co_await std::move(describing);
  // Two layers: the outer one tells whether examining worked, the inner one is empty when nothing
  // is there.
  if (!found[0]) co_return std::move(found[0]).error();
  if (!*found[0] || (*found[0])->kind != "dir") co_return core::fail(std::string(kRootChangedPrefix) + root);

  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const auto& here = found[i + 1];
    const std::string& full = paths[i + 1];
    if (!here) co_return here.error();
    const auto want = expected.find(prefixes[i]);
    if (want == expected.end()) {
      // Below a missing part nothing can exist, so the remaining answers are not read.
      if (!*here) co_return core::Result<void>{};
      co_return core::fail(std::string(kPathChangedPrefix) + full);
    }
    // The presence test comes first because both comparisons dereference the entry.
    const bool same = *here && (want->second.kind == "dir" ? (*here)->kind == "dir"
                                                           : identity_equals(want->second, **here));
    if (!same) co_return core::fail(std::string(kPathChangedPrefix) + full);
  }
  co_return core::Result<void>{};
}

Inventory guard_expectations(const std::string& path, const std::optional<sftp::Identity>& planned) {
  Inventory out;
  // "a/b/c" adds "a/b", then "a". Stopping at slash 0 keeps slash - 1 from wrapping around. The
  // zero size and absent times do no harm, since an expected folder is compared by kind alone.
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
    out.emplace(path.substr(0, slash), sftp::Identity{"dir", 0, std::nullopt, std::nullopt});
  // Without a planned identity the path gets no entry, which the check reads as "nothing was
  // there".
  if (planned) out.emplace(path, *planned);
  return out;
}

core::Task<core::Result<void>> verify_transfer_guard(sftp::Guard guard, sftp::SftpClient& client) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both sides are looked at together; the local side's verdict comes first.
  const Inventory local = guard_expectations(guard.path, guard.local);
  // Both checks borrow these inventories, so they must stay in this frame until the joint wait
  // ends.
  const Inventory remote = guard_expectations(guard.path, guard.remote);
  std::optional<core::Result<void>> local_checked, remote_checked;
  auto local_check = core::detail::store_value(verify_guard_paths(guard.local_root, guard.path, local, nullptr),
                                               local_checked);
  auto remote_check = core::detail::store_value(verify_guard_paths(guard.remote_root, guard.path, remote, &client),
                                                remote_checked);
  co_await (std::move(local_check) && std::move(remote_check));
  if (!*local_checked) co_return std::move(*local_checked);
  co_return std::move(*remote_checked);
}

}  // namespace pallex::sync
