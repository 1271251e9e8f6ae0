/*
 * Binds progress records to an operation id and limits how often they pass.
 */
#include "desktop/fs_progress.hpp"

namespace pallex::desktop {

ProgressFn fs_progress_emitter(std::string op_id) {
  return [op_id = std::move(op_id)](const FsProgress& p) { core::emit_fs_progress(op_id, p); };
}

bool ProgressThrottle::due(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // Refusals leave `last_` alone, so frequent calls cannot postpone the next event.
  if (!force && last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

}  // namespace pallex::desktop
