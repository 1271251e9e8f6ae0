/*
 * Decides from the spec alone whether a finished copy may replace its target, and works out the
 * permission bits a new target gets.
 */
#include "sftp/transfers/engines/target_commit.hpp"

#include <algorithm>

namespace pallex::sftp {

TargetCommit single_file_commit(const TransferSpec& spec) {
  if (spec.sync_guard) {
    const auto& planned = spec.direction == TransferDirection::Download ? spec.sync_guard->local : spec.sync_guard->remote;
    // Tested before the conflict decisions, so a guard that expects nothing wins even over a
    // rename.
    if (!planned) return TargetCommit::NewOnly;
  }
  if (!spec.conflicts) return TargetCommit::Replace;
  const auto renamed = [](const DownloadConflict& d) { return d.action == DownloadConflict::Action::Rename; };
  if (spec.direction == TransferDirection::Download) {
    const auto it = spec.conflicts->find(spec.remote_path);
    return it != spec.conflicts->end() && renamed(it->second) ? TargetCommit::KeepOthers : TargetCommit::Replace;
  }
  // A lookup by path could miss a renamed upload, so one rename anywhere in the map is enough; an
  // empty map gives Replace.
  const bool any = std::any_of(spec.conflicts->begin(), spec.conflicts->end(),
                               [&](const auto& kv) { return renamed(kv.second); });
  return any ? TargetCommit::KeepOthers : TargetCommit::Replace;
}

std::uint32_t new_target_mode(std::uint32_t default_mode, std::optional<std::uint32_t> source_mode) {
  constexpr std::uint32_t kPermissionBits = 0777;  // no set-id or sticky bit goes to a copy
  const std::uint32_t mode = default_mode & kPermissionBits;
  // The AND can only take bits away: default 0666 with source 0755 gives 0644.
  return source_mode ? mode & *source_mode : mode;
}

}  // namespace pallex::sftp
