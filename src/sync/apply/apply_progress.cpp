/*
 * Turns changes about to start into JSON events, dropping those that follow the last one sent too
 * closely.
 */
#include "sync/apply/apply_progress.hpp"

#include "core/events.hpp"
#include "core/json_writer.hpp"
#include "sync/limits.hpp"
#include "sync/scan/scan_progress.hpp"

namespace pallex::sync {

ApplyProgress::ApplyProgress(std::string op_id, std::uint64_t total)
    : op_id_(std::move(op_id)), total_(total), last_(std::chrono::steady_clock::now() - std::chrono::seconds(1)) {}

void ApplyProgress::starting(std::uint64_t completed, std::string_view path, bool always) {
  const auto now = std::chrono::steady_clock::now();
  // With total_ 5, a call with completed 4 passes however recent last_ is. A dropped call leaves
  // last_ alone, so a burst of calls cannot keep postponing the next event.
  if (!always && now - last_ < kApplyProgressInterval && completed + 1 != total_) return;
  last_ = now;
  core::JsonWriter out;
  out.begin_object();
  out.member("phase", "apply");
  out.member("opId", op_id_);
  out.member("completed", completed);
  out.member("total", total_);
  out.member("path", path);
  out.end_object();
  (void)core::emit_event_text(kSyncProgressEvent, out.take());
}

}  // namespace pallex::sync
