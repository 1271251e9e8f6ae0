#pragma once
// The outcome of one path (core::PathResult, whose writer core keeps) as the
// transfer journal reads it back and as a command reply shows it.

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/path_result.hpp"

namespace pallex::sftp {

using core::PathOutcome;
using core::PathResult;

// Strict, like every record of the journal (core::RecordError).
PathResult read_path_result(const core::RecordJson& v);
// {"path","target","outcome","message"} as a value, for replies.
core::Json path_result_json(const PathResult& r);

}  // namespace pallex::sftp
