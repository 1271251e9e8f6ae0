/*
 * Gives a path's outcome its fixed word and writes the result as one JSON object that carries that
 * word.
 */
#include "core/path_result.hpp"

namespace pallex::core {

std::string_view path_outcome_text(PathOutcome outcome) {
  switch (outcome) {
    case PathOutcome::Completed:
      return "completed";
    case PathOutcome::Failed:
      return "failed";
    case PathOutcome::Skipped:
      return "skipped";
    case PathOutcome::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enum, such as a cast integer, which then reads as a
  // failure.
  return "failed";
}

void write_path_result(JsonWriter& out, const PathResult& result) {
  out.begin_object();
  out.member("path", result.path);
  out.member("target", result.target);
  out.member("outcome", path_outcome_text(result.outcome));
  out.member("message", result.message);
  out.end_object();
}

}  // namespace pallex::core
