#pragma once
// The argument `request` of sftp_compare and sftp_compare_progress: which
// session reaches the remote root, the two roots, which side is the source,
// the exclusion patterns, whether target-only paths are deleted, and how the
// plan's transfers are presented. All eight keys are required (an array of
// the eight in order also reads); nothing is converted.
//
// Owner texts that begin with "sync-rule:" belong to rule runs: a page's
// opId or presentation taskId of that form is refused, so no page-made
// operation or transfer can pass for (or be cancelled as) a rule's work.

#include "core/json.hpp"
#include "core/json_record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::sync {

enum class CompareDirection { Upload, Download };

struct CompareRequest {
  std::string op_id;
  std::string session_id;
  std::string local_path;
  std::string remote_path;
  CompareDirection direction = CompareDirection::Upload;
  std::vector<std::string> excludes;
  bool mirror = false;
  // The presentation as given (the registered plan keeps it whole), and the
  // three of its fields the compare reads.
  core::Json presentation;
  std::optional<std::string> presentation_host_id;
  std::optional<std::string> presentation_task_id;
  bool reject_symlinks = false;

  // The argument reader's entry point.
  static std::optional<CompareRequest> from_json_arg(const core::Json& value, std::string& error);
};

// Throws core::RecordError ("struct CompareRequest" in its messages).
CompareRequest deserialize_compare_request(const core::RecordJson& value, const core::Json& original);

}  // namespace pallex::sync
