#include "sync/apply/guard_paths.hpp"

#include "sftp/file_entry.hpp"
#include "sync/compare/identity_compare.hpp"
#include "sync/scan/sync_entry.hpp"

namespace pallex::sync {
namespace {

// The path's parts, or nothing when one is empty, "." or "..".
std::optional<std::vector<std::string_view>> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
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
  // "root/" would name what a link there points to: the root is examined without its slash.
  const std::string root_path = sync_root_path(root);
  auto describing = stat_remote_sync_entry(root_path, client);
  auto found_root = co_await std::move(describing);
  if (!found_root) co_return std::move(found_root).error();
  if (!*found_root || (*found_root)->kind != "dir") co_return core::fail(std::string(kRootChangedPrefix) + root);

  std::string prefix;
  for (const auto part : *parts) {
    if (!prefix.empty()) prefix += '/';
    prefix.append(part);
    const std::string full = sync_entry_path(root_path, prefix);
    auto describing_part = stat_remote_sync_entry(full, client);
    auto found = co_await std::move(describing_part);
    if (!found) co_return std::move(found).error();
    const auto want = expected.find(prefix);
    if (want == expected.end()) {
      if (!*found) co_return core::Result<void>{};
      co_return core::fail(std::string(kPathChangedPrefix) + full);
    }
    const bool same = *found && (want->second.kind == "dir" ? (*found)->kind == "dir"
                                                           : identity_equals(want->second, **found));
    if (!same) co_return core::fail(std::string(kPathChangedPrefix) + full);
  }
  co_return core::Result<void>{};
}

Inventory guard_expectations(const std::string& path, const std::optional<sftp::Identity>& planned) {
  Inventory out;
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
    out.emplace(path.substr(0, slash), sftp::Identity{"dir", 0, std::nullopt, std::nullopt});
  if (planned) out.emplace(path, *planned);
  return out;
}

core::Task<core::Result<void>> verify_transfer_guard(sftp::Guard guard, sftp::SftpClient& client) {
  const Inventory local = guard_expectations(guard.path, guard.local);
  auto local_check = verify_guard_paths(guard.local_root, guard.path, local, nullptr);
  auto checked = co_await std::move(local_check);
  if (!checked) co_return checked;
  const Inventory remote = guard_expectations(guard.path, guard.remote);
  auto remote_check = verify_guard_paths(guard.remote_root, guard.path, remote, &client);
  co_return co_await std::move(remote_check);
}

}  // namespace pallex::sync
