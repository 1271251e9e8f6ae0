/*
 * Turns a progress record into JSON and sends it as an event named after its operation.
 */
#include "core/fs_progress.hpp"

#include "core/events.hpp"

namespace pallex::core {

Json FsProgress::to_json() const {
  Json j{{"completed", completed}, {"total", total}, {"currentPath", current_path}, {"stage", stage}};
  // False flags are left out, so a reader must take a missing key as false.
  if (done) j["done"] = true;
  if (cancelled) j["cancelled"] = true;
  if (error) j["error"] = *error;
  return j;
}

void emit_fs_progress(const std::string& op_id, const FsProgress& p) {
  emit_event("fs-progress://" + op_id, p.to_json());
}

}  // namespace pallex::core
