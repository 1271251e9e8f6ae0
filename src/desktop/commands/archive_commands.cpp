// The archive commands: extraction and compression through the system's
// tools, their progress variants, and the tool probe.

#include "core/utf8.hpp"
#include "desktop/archive_jobs.hpp"
#include "desktop/archive_tools.hpp"
#include "desktop/commands.hpp"

#include <functional>

namespace pallex::desktop {
namespace {

using core::Args;
using core::CommandResult;
using core::Json;

// The `req` argument of local_compress: an object with srcPath, archivePath and
// format (unknown keys ignored), or an array of the three in that order.
struct CompressRequest {
  std::string src_path;
  std::string archive_path;
  std::string format;

  // Fields are checked in the order of kFields and the first bad one ends the parse, so `error` is
  // written only when nullopt is returned. For example, {"srcPath": "a"} stops at the second field
  // with "missing field `archivePath`", and `format` is never looked at.
  static std::optional<CompressRequest> from_json_arg(const Json& v, std::string& error) {
    static constexpr std::array<const char*, 3> kFields = {"srcPath", "archivePath", "format"};
    std::array<std::string, 3> values;
    if (v.is_object()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        auto it = v.find(kFields[i]);
        if (it == v.end()) {
          error = std::string("missing field `") + kFields[i] + "`";
          return std::nullopt;
        }
        if (!it->is_string()) {
          error = "invalid type: " + core::describe_json_value(*it) + ", expected a string";
          return std::nullopt;
        }
        values[i] = it->get<std::string>();
      }
    } else if (v.is_array()) {
      // The array form has no names to match, so its length must be exact: ["a", "b"] fails with
      // "invalid length 2".
      if (v.size() != kFields.size()) {
        error = "invalid length " + std::to_string(v.size()) + ", expected struct CompressRequest with 3 elements";
        return std::nullopt;
      }
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (!v[i].is_string()) {
          error = "invalid type: " + core::describe_json_value(v[i]) + ", expected a string";
          return std::nullopt;
        }
        values[i] = v[i].get<std::string>();
      }
    } else {
      error = "invalid type: " + core::describe_json_value(v) + ", expected struct CompressRequest";
      return std::nullopt;
    }
    // The two paths reach the system cut at their first NUL: another file than the one named.
    for (std::size_t i = 0; i < 2; ++i) {
      // `format` is left out of this check because it never becomes a path;
      // select_compress_command only compares it with the names it knows. The reported position
      // counts from 0, so "a", NUL, "b" gives byte 1.
      if (const auto nul = values[i].find('\0'); nul != std::string::npos) {
        error = std::string("invalid value: `") + kFields[i] + "` is a path with a NUL character (at byte " +
                std::to_string(nul) + ")";
        return std::nullopt;
      }
    }
    return CompressRequest{values[0], values[1], values[2]};
  }
};

// Runs `job` on the blocking pool; a job that cannot be joined gives archive.spawn_blocking_failed.
core::Task<CommandResult> archive_job(std::function<CommandResult()> job) {
  auto joining = core::join_blocking_job(std::move(job));
  auto joined = co_await std::move(joining);
  // Only a failed join gets this prefix. An error the job itself returned sits inside the joined
  // value and passes through unchanged.
  if (!joined.ok()) co_return core::fail("archive.spawn_blocking_failed: " + joined.failure);
  co_return std::move(*joined.value);
}

// A tool that ran but exited with a non-zero status still counts as a success here: the page finds
// the status in exitCode. Errors are for runs that gave no ArchiveResult.
CommandResult result_json(core::Result<ArchiveResult> r) {
  if (!r) return std::move(r).error();
  return write_archive_result(*r);
}

}  // namespace

core::Commands archive_commands() {
  return {
    core::async_command("local_extract", [](Args a) -> core::Task<CommandResult> {
      auto archive = a.path("archivePath");
      auto dest = a.path("destDir");
      // Choosing the tool needs only the text of the name, so an unknown suffix is refused before
      // any job starts. With the default detail, "Notes.RAR" gives "archive.unsupported_format:
      // notes.rar".
      auto command = select_extract_command(archive, dest);
      if (!command) co_return std::move(command).error();
      // The lambda owns copies of what it needs, since it runs on the blocking pool. Making the
      // task in its own statement keeps a temporary with captures out of the co_await expression,
      // which g++ 12 may destroy twice.
      auto job = archive_job([command = *command, archive, dest] {
        return result_json(run_extract_tool(command, archive, dest));
      });
      auto result = co_await std::move(job);
      co_return result;
    }),

    core::async_command("local_compress", [](Args a) -> core::Task<CommandResult> {
      auto req = a.required<CompressRequest>("req");
      auto job = archive_job([req]() -> CommandResult {
        // Unlike the choice for extraction, this one looks at the file system to see whether the
        // source exists, so it belongs inside the blocking job.
        auto command = select_compress_command(req.src_path, req.archive_path, req.format);
        if (!command) return std::move(command).error();
        return result_json(run_compress_tool(*command));
      });
      auto result = co_await std::move(job);
      co_return result;
    }),

    core::async_command("local_archive_tool_status", [](Args) -> core::Task<CommandResult> {
      // The probe starts three programs one after another and waits for each, hence the blocking
      // pool.
      auto job = archive_job([]() -> CommandResult { return write_archive_tool_status(probe_archive_tools()); });
      auto result = co_await std::move(job);
      co_return result;
    }),

    core::async_command("local_extract_with_progress", [](Args a) -> core::Task<CommandResult> {
      auto op_id = a.required<std::string>("opId");
      auto archive = a.path("archivePath");
      auto dest = a.path("destDir");
      // The job and its progress emitter must get the same opId. The reply is null once the job
      // has ended, without the tool's output or exit code.
      auto job = run_extract_job(op_id, archive, dest, fs_progress_emitter(op_id));
      co_await std::move(job);
      co_return Json(nullptr);
    }),

    core::async_command("local_compress_with_progress", [](Args a) -> core::Task<CommandResult> {
      auto op_id = a.required<std::string>("opId");
      auto src = a.path("srcPath");
      auto archive = a.path("archivePath");
      auto format = a.required<std::string>("format");
      // The fields come as separate arguments here, not as a `req` object, so the checks in
      // CompressRequest do not run on them.
      auto job = run_compress_job(op_id, src, archive, format, fs_progress_emitter(op_id));
      co_await std::move(job);
      co_return Json(nullptr);
    }),
  };
}

}  // namespace pallex::desktop
