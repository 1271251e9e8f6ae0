#include "desktop/fs_progress.hpp"

#include "core/events.hpp"

namespace pallex::desktop {

core::Json write_fs_progress(const FsProgress& p) {
  core::Json j = core::Json::object();
  j["completed"] = p.completed;
  j["total"] = p.total;
  j["currentPath"] = p.current_path;
  j["stage"] = p.stage;
  if (p.done) j["done"] = true;
  if (p.cancelled) j["cancelled"] = true;
  if (p.error) j["error"] = *p.error;
  return j;
}

void emit_fs_progress(const std::string& op_id, const FsProgress& p) {
  core::emit_event("fs-progress://" + op_id, write_fs_progress(p));
}

ProgressFn fs_progress_emitter(std::string op_id) {
  return [op_id = std::move(op_id)](const FsProgress& p) { emit_fs_progress(op_id, p); };
}

bool ProgressThrottle::due(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

}  // namespace pallex::desktop
