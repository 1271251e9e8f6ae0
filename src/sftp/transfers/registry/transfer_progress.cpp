/*
 * Builds the JSON objects for a transfer's progress and for its conflict candidates, the second
 * used for each element of the first's needsConflicts list.
 */
#include "sftp/transfers/registry/transfer_progress.hpp"

namespace pallex::sftp {

core::Json conflict_candidate_json(const ConflictCandidate& c) {
  core::Json j = core::Json::object();
  j["remotePath"] = c.remote_path;
  j["localPath"] = c.local_path;
  j["size"] = c.size;
  j["existingSize"] = c.existing_size;
  return j;
}

core::Json transfer_progress_json(const TransferProgress& p) {
  core::Json j = core::Json::object();
  j["transferred"] = p.transferred;
  j["total"] = p.total;
  j["done"] = p.done;
  // Presence decides, not the value, so a paused that holds false is still written as false.
  if (p.paused) j["paused"] = *p.paused;
  if (p.error) j["error"] = *p.error;
  if (p.folder) {
    const auto& f = *p.folder;
    j["folder"] = core::Json{{"totalFiles", f.total_files},
                             {"completedFiles", f.completed_files},
                             {"currentFile", f.current_file},
                             {"currentTransferred", f.current_transferred},
                             {"currentTotal", f.current_total}};
  }
  if (p.stage) j["stage"] = *p.stage;
  // A list that is present but empty still gives "needsConflicts": [], which a reader can tell
  // from the key being absent.
  if (p.needs_conflicts) {
    core::Json list = core::Json::array();
    for (const auto& c : *p.needs_conflicts) list.push_back(conflict_candidate_json(c));
    j["needsConflicts"] = std::move(list);
  }
  return j;
}

}  // namespace pallex::sftp
