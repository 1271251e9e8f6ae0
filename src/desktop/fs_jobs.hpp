#pragma once
// Long local file jobs the page follows and stops: creating a chain of
// folders and deleting a tree, with progress on "fs-progress://" + opId and a
// cancel flag in the FsOperationRegistry that `fsop_cancel` sets.

#include "core/operations.hpp"
#include "core/runtime.hpp"
#include "desktop/fs_progress.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace pallex::desktop {

// What one job shares between its command, its worker and the last event.
struct FsJob {
  std::string path;
  core::CancelFlag cancel = core::new_cancel_flag();
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> total{0};
  ProgressFn progress;
};

// Workers (blocking): each sends its events up to the last one of a
// successful run; a stop request fails with "cancelled".
// Creates `path` and its missing parents, outermost first.
core::Result<void> mkdir_all_with_progress(FsJob& job);
// Deletes `path` and everything under it: all files and links first, then the
// folders, deepest first. Folders are reached by descriptor from the top
// without following links; a link is removed as itself.
core::Result<void> delete_tree_with_progress(FsJob& job);

enum class FsJobKind { Mkdir, Delete };

// A whole job as the page starts it: registers opId (replacing an older
// registration), runs the worker on the blocking pool, removes its own
// registration, and on failure sends the last event with the figures reached.
core::Task<core::Result<void>> run_fs_job(FsJobKind kind, std::string op_id, std::string path, ProgressFn progress);

}  // namespace pallex::desktop
