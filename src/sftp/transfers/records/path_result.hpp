#pragma once
// The outcome of one path of a transfer, a file operation or a sync run:
// {"path","target","outcome","message"}, every key always written.

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::sftp {

enum class PathOutcome { Completed, Failed, Skipped, Cancelled };

std::string_view path_outcome_text(PathOutcome o);  // "completed", "failed", "skipped", "cancelled"

struct PathResult {
  std::string path;
  // Where it went, when that differs or is known.
  std::optional<std::string> target;
  PathOutcome outcome = PathOutcome::Completed;
  // The reason, for failures and skips.
  std::optional<std::string> message;

  friend bool operator==(const PathResult&, const PathResult&) = default;
};

PathResult read_path_result(const core::RecordJson& v);
void write_path_result(core::JsonWriter& out, const PathResult& r);
// The same object as a value, for replies.
core::Json path_result_json(const PathResult& r);

}  // namespace pallex::sftp
