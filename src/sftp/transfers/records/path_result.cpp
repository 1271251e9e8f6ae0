/*
 * Reads the outcome of one path from a strict record and builds the same four members as a JSON
 * value, with null for an absent target or message.
 */
#include "sftp/transfers/records/path_result.hpp"

namespace pallex::sftp {

PathResult read_path_result(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct PathResult", {"path", "target", "outcome", "message"}, 3);
  PathResult r;
  r.path = f.required("path", core::read_record_string);
  r.target = f.optional("target", core::read_record_string);
  // The enum reader's result is cast straight to PathOutcome, so these texts must stay in the
  // order of its enumerators; reordering them would change what saved outcomes mean.
  r.outcome = static_cast<PathOutcome>(f.required("outcome", [](const core::RecordJson& o) {
    return core::read_record_enum(o, {"completed", "failed", "skipped", "cancelled"});
  }));
  r.message = f.optional("message", core::read_record_string);
  return r;
}

core::Json path_result_json(const PathResult& r) {
  core::Json j = core::Json::object();
  j["path"] = r.path;
  j["target"] = r.target ? core::Json(*r.target) : core::Json(nullptr);
  j["outcome"] = std::string(core::path_outcome_text(r.outcome));
  j["message"] = r.message ? core::Json(*r.message) : core::Json(nullptr);
  return j;
}

}  // namespace pallex::sftp
