#pragma once
// The outcome of one path of a transfer, a file operation or a sync run, as
// the page lists it: {"path","target","outcome","message"}, every key always
// written, in that order.

#include "core/json_writer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::core {

enum class PathOutcome { Completed, Failed, Skipped, Cancelled };

// "completed", "failed", "skipped" or "cancelled".
std::string_view path_outcome_text(PathOutcome outcome);

struct PathResult {
  std::string path;
  std::optional<std::string> target;
  PathOutcome outcome = PathOutcome::Completed;
  std::optional<std::string> message;

  friend bool operator==(const PathResult&, const PathResult&) = default;
};

// Writes the result as one compact object (absent target and message as null).
void write_path_result(JsonWriter& out, const PathResult& result);

}  // namespace pallex::core
