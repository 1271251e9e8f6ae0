#include "sftp/transfers/engines/target_commit.hpp"

#include <algorithm>

namespace pallex::sftp {

TargetCommit single_file_commit(const TransferSpec& spec) {
  if (spec.sync_guard) {
    const auto& planned = spec.direction == TransferDirection::Download ? spec.sync_guard->local : spec.sync_guard->remote;
    if (!planned) return TargetCommit::NewOnly;
  }
  if (!spec.conflicts) return TargetCommit::Replace;
  const auto renamed = [](const DownloadConflict& d) { return d.action == DownloadConflict::Action::Rename; };
  if (spec.direction == TransferDirection::Download) {
    const auto it = spec.conflicts->find(spec.remote_path);
    return it != spec.conflicts->end() && renamed(it->second) ? TargetCommit::KeepOthers : TargetCommit::Replace;
  }
  const bool any = std::any_of(spec.conflicts->begin(), spec.conflicts->end(),
                               [&](const auto& kv) { return renamed(kv.second); });
  return any ? TargetCommit::KeepOthers : TargetCommit::Replace;
}

}  // namespace pallex::sftp
