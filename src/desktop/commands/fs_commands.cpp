// The local file system commands. fs_delete and fs_walk can take long on a
// large tree, so they run on the blocking pool and the window stays live.

#include "core/operations.hpp"
#include "desktop/commands.hpp"
#include "desktop/fs_jobs.hpp"
#include "desktop/local_fs.hpp"

#include <functional>

namespace pallex::desktop {
namespace {

using core::Args;
using core::CommandResult;
using core::Json;
using core::null_or_error;
using core::text_or_error;


// Keeps the order of `entries`; an empty list gives an empty JSON array, not null.
Json entries_json(const std::vector<core::FileEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(core::write_file_entry(e));
  return out;
}

// Runs `job` on the blocking pool. Not a coroutine: the job is moved into the
// task here, so no temporary lives across the caller's co_await.
core::Task<CommandResult> off_main_thread(std::function<CommandResult()> job) {
  // The job runs later on another thread, so it has to own what it uses: callers here capture
  // their arguments by copy.
  return core::join_blocking_result(std::move(job));
}

// fs_mkdir_with_progress and fs_delete_with_progress: opId, then path.
core::AsyncHandler fs_job_command(FsJobKind kind) {
  return [kind](Args a) -> core::Task<CommandResult> {
    // One id serves both the job and its progress emitter, so the page can match the events to its
    // request; fsop_cancel takes the same kind of id.
    auto op_id = a.required<std::string>("opId");
    auto path = a.path("path");
    auto job = run_fs_job(kind, op_id, path, fs_progress_emitter(op_id));
    // The task has a name and is moved into the co_await, which leaves no temporary job or emitter
    // alive across the suspension.
    auto result = co_await std::move(job);
    co_return null_or_error(std::move(result));
  };
}

}  // namespace

core::Commands fs_commands() {
  return {
    core::sync_command("fs_home", [](const Args&) { return text_or_error(home_folder()); }),

    core::sync_command("fs_default_download_dir", [](const Args&) { return text_or_error(default_download_dir()); }),

    core::sync_command("fs_drives", [](const Args&) -> CommandResult { return entries_json(drives()); }),

    core::sync_command("fs_list", [](const Args& a) -> CommandResult {
      auto entries = list_dir(a.path("path"));
      // A failed listing is answered with its own error; only a success is turned into the array.
      if (!entries) return std::move(entries).error();
      return entries_json(*entries);
    }),

    core::async_command("fs_walk", [](Args a) -> core::Task<CommandResult> {
      auto root = a.path("root");
      // A call without maxDepth walks to kDefaultWalkDepth; a given value replaces it, 0 included,
      // since only an absent value takes the default.
      auto depth = a.optional<std::uint32_t>("maxDepth").value_or(kDefaultWalkDepth);
      auto task = off_main_thread([root, depth]() -> CommandResult { return entries_json(walk_tree(root, depth)); });
      auto result = co_await std::move(task);
      co_return result;
    }),

    core::sync_command("fs_mkdir", [](const Args& a) { return null_or_error(make_dirs(a.path("path"))); }),

    core::sync_command("fs_ensure_dir", [](const Args& a) { return null_or_error(ensure_dir(a.path("path"))); }),

    core::sync_command("fs_rename", [](const Args& a) {
      // Named locals fix the order in which the two paths are read. As arguments of one call,
      // their evaluation order would be unspecified in C++.
      auto old_path = a.path("oldPath");
      auto new_path = a.path("newPath");
      return null_or_error(rename_path(old_path, new_path));
    }),

    core::async_command("fs_delete", [](Args a) -> core::Task<CommandResult> {
      auto path = a.path("path");
      // Unlike fs_delete_with_progress, this takes no opId and passes no emitter: the page hears
      // once, when the whole tree has been handled.
      auto task = off_main_thread([path]() -> CommandResult { return null_or_error(remove_tree(path)); });
      auto result = co_await std::move(task);
      co_return result;
    }),

    core::sync_command("fs_copy_file", [](const Args& a) {
      auto src = a.path("src");
      auto dest = a.path("dest");
      return null_or_error(copy_file(src, dest));
    }),

    core::sync_command("fs_write_text", [](const Args& a) {
      auto path = a.path("path");
      auto content = a.required<std::string>("content");
      return null_or_error(write_text(path, content));
    }),

    core::async_command("fs_mkdir_with_progress", fs_job_command(FsJobKind::Mkdir)),

    core::async_command("fs_delete_with_progress", fs_job_command(FsJobKind::Delete)),

    core::sync_command("fsop_cancel", [](const Args& a) -> CommandResult {
      // The reply is null and carries nothing about the operation, so the page cannot tell from it
      // whether one with this id was running.
      core::cancel_fs_operation(a.required<std::string>("opId"));
      return Json(nullptr);
    }),
  };
}

}  // namespace pallex::desktop
