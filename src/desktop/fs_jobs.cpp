/*
 * Runs the long mkdir and delete jobs on a blocking thread while reporting progress and watching a
 * cancel flag. run_fs_job registers the operation, awaits the worker and unregisters it; the
 * worker sends the closing event on success, the coroutine on failure. A delete first scans the
 * tree into a folder list and a file list, which fixes the total, then removes files and after
 * them folders. The folder list refers to parents by index, and the folder chain uses it to reach
 * each folder from the top.
 */
#include "desktop/fs_jobs.hpp"

#include "core/utf8.hpp"
#include "desktop/limits.hpp"
#include "desktop/local_fs.hpp"
#include "platform/local_fs.hpp"

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using platform::Directory;
using platform::EntryKind;

// Stands for "no parent": it marks the job's own path and ends each climb through the parents.
constexpr std::size_t kNoFolder = std::numeric_limits<std::size_t>::max();

core::AppError cancelled() { return core::fail("cancelled"); }

// A separate load and store is enough because only the job's worker writes the counter. It stops
// at the maximum instead of wrapping to 0.
void add_one(std::atomic<std::uint64_t>& counter) {
  auto v = counter.load(std::memory_order_relaxed);
  if (v != std::numeric_limits<std::uint64_t>::max()) counter.store(v + 1, std::memory_order_relaxed);
}

void send(FsJob& job, std::uint64_t completed, std::uint64_t total, const std::string& path, const char* stage,
          bool done = false) {
  if (!job.progress) return;
  FsProgress p;
  p.completed = completed;
  p.total = total;
  p.current_path = core::to_utf8_lossy(path);
  p.stage = stage;
  p.done = done;
  job.progress(p);
}

// A folder met by the delete scan, known by its parent and its name.
struct Folder {
  std::size_t parent;
  std::string name;
  std::string path;
};

// A file or link to delete: a name in a folder, or the job's path itself.
struct FileItem {
  std::size_t folder;
  std::string name;
};

// The folders from the top down to the one in use, each opened from the one
// above it without following links. Moving to another folder keeps the common
// ancestors open, so walking a tree in order opens each folder about once.
class FolderChain {
 public:
  // Keeps a reference to the list, which may still grow during the scan; the list must outlive the
  // chain.
  explicit FolderChain(const std::vector<Folder>& folders) : folders_(folders) {}

  // The returned pointer is into `open_` and holds only until the next call, which may close or
  // move that folder.
  platform::FsResult<Directory*> open(std::size_t index) {
    if (!open_.empty() && open_.back().first == index) return &open_.back().second;
    std::vector<std::size_t> lineage;
    for (std::size_t i = index; i != kNoFolder; i = folders_[i].parent) lineage.push_back(i);
    std::size_t keep = 0;
    // `lineage` runs from the wanted folder up, `open_` from the top down, hence the reversed
    // index. With top/a/b open and top/a/c wanted, `keep` becomes 2: b is closed and c is opened
    // from a.
    while (keep < open_.size() && keep < lineage.size() && open_[keep].first == lineage[lineage.size() - 1 - keep])
      ++keep;
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(keep), open_.end());
    for (std::size_t k = keep; k < lineage.size(); ++k) {
      const std::size_t i = lineage[lineage.size() - 1 - k];
      // Only the top folder is opened by its path; the others are opened by name from their
      // parent's descriptor.
      auto dir = open_.empty() ? Directory::open(folders_[i].path) : open_.back().second.open_child(folders_[i].name);
      if (!dir) return std::move(dir).error();
      open_.emplace_back(i, std::move(*dir));
    }
    return &open_.back().second;
  }

 private:
  const std::vector<Folder>& folders_;
  std::vector<std::pair<std::size_t, Directory>> open_;
};

std::string item_path(const std::vector<Folder>& folders, const FileItem& f, const std::string& root) {
  return f.folder == kNoFolder ? root : platform::join_path(folders[f.folder].path, f.name);
}

}  // namespace

core::Result<void> mkdir_all_with_progress(FsJob& job) {
  send(job, 0, 0, job.path, "scanning");
  // "a/b/" names the same folder as "a/b".
  std::string start = job.path;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  std::vector<std::string> missing;
  // Climbs until something exists, so the list is innermost first. For /a/b/c with only /a present
  // it holds /a/b/c and /a/b, and the loop below creates them in reverse.
  for (fs::path p = start; !p.empty() && !platform::target_exists(p.string()); p = p.parent_path()) {
    missing.push_back(p.string());
    // The root is its own parent, so without this the climb would not end when even the root is
    // not found.
    if (p.parent_path() == p) break;
  }
  const std::uint64_t n = missing.size();
  job.total = n;
  if (n == 0) {
    send(job, 0, 0, job.path, "finalizing", true);
    return {};
  }
  ProgressThrottle throttle(desktop_timing().progress_interval);
  // Starts the interval at the "working" event sent next; the result is not needed.
  throttle.due(true);
  send(job, 0, n, job.path, "working");
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (core::is_cancelled(job.cancel)) return cancelled();
    std::error_code ec;
    // A folder that has appeared since the scan is not an error here and still counts as
    // completed.
    fs::create_directories(*it, ec);
    if (ec) return core::fail("mkdir " + *it + " failed: " + platform::OsError{ec.value()}.text());
    add_one(job.completed);
    const auto done = job.completed.load();
    if (throttle.due(done == n)) send(job, done, n, *it, "working");
  }
  send(job, n, n, job.path, "finalizing", true);
  return {};
}

core::Result<void> delete_tree_with_progress(FsJob& job) {
  send(job, 0, 0, job.path, "scanning");
  std::vector<Folder> folders;
  std::vector<FileItem> files;
  FolderChain chain(folders);
  // "link/" deletes the link, never what is in the folder it points to.
  const std::string entry = deleted_entry(job.path);

  // A missing entry leaves both lists empty, and the job then succeeds with a total of 0.
  if (auto top = platform::entry_info(entry)) {
    if (top->kind != EntryKind::Dir) {
      files.push_back({kNoFolder, entry});
    } else {
      // A folder is added only after its parent, so a parent's index is always lower than its
      // children's; the removal order below relies on this.
      folders.push_back({kNoFolder, entry, entry});
      std::vector<std::size_t> stack{0};
      while (!stack.empty()) {
        if (core::is_cancelled(job.cancel)) return cancelled();
        const std::size_t index = stack.back();
        stack.pop_back();
        auto dir = chain.open(index);
        if (!dir) continue;  // it stays in the list; removing it will say why
        for (;;) {
          auto next = (*dir)->next();
          // A read error ends the listing just as its end does. An entry missed this way keeps its
          // folder from being empty, so removing that folder reports a failure.
          if (!next || !*next) break;
          auto& e = **next;
          auto kind = e.kind;
          // The listing may not tell the kind; then the entry itself is asked.
          if (!kind) {
            auto info = (*dir)->child_info(e.name);
            if (!info) continue;
            kind = info->kind;
          }
          if (*kind == EntryKind::Dir) {
            folders.push_back({index, e.name, platform::join_path(folders[index].path, e.name)});
            stack.push_back(folders.size() - 1);
          } else {
            files.push_back({index, std::move(e.name)});
          }
        }
      }
    }
  }

  const std::uint64_t total = files.size() + folders.size();
  job.total = total;
  ProgressThrottle throttle(desktop_timing().progress_interval);
  throttle.due(true);
  send(job, 0, total, job.path, "working");
  auto finished = [&](const std::string& path) {
    add_one(job.completed);
    const auto done = job.completed.load(std::memory_order_relaxed);
    if (throttle.due(done == total)) send(job, done, total, path, "working");
  };

  // The files of one folder lie next to each other in the list, so the chain seldom has to reopen
  // anything.
  for (const auto& f : files) {
    if (core::is_cancelled(job.cancel)) return cancelled();
    platform::FsResult<void> removed;
    if (f.folder == kNoFolder) {
      removed = platform::remove_file(f.name);
    } else if (auto dir = chain.open(f.folder)) {
      removed = (*dir)->remove_file(f.name);
    } else {
      removed = std::move(dir).error();
    }
    const auto path = item_path(folders, f, entry);
    if (!removed) return core::fail("unlink " + path + " failed: " + removed.error().text());
    finished(path);
  }

  // Going backwards removes children before parents: with top 0, a 1 and a/b 2, the order is 2, 1,
  // 0.
  for (std::size_t i = folders.size(); i-- > 0;) {
    if (core::is_cancelled(job.cancel)) return cancelled();
    const auto& folder = folders[i];
    platform::FsResult<void> removed;
    if (folder.parent == kNoFolder) {
      // The top folder has no parent in the list, so it is removed by path.
      removed = platform::remove_dir(folder.path);
    } else if (auto parent = chain.open(folder.parent)) {
      removed = (*parent)->remove_dir(folder.name);
    } else {
      removed = std::move(parent).error();
    }
    if (!removed) return core::fail("rmdir " + folder.path + " failed: " + removed.error().text());
    finished(folder.path);
  }

  send(job, job.completed.load(), total, job.path, "finalizing", true);
  return {};
}

core::Task<core::Result<void>> run_fs_job(FsJobKind kind, std::string op_id, std::string path, ProgressFn progress) {
  // Shared by the coroutine and the worker, so the figures reached can still be read after the
  // worker has failed.
  auto job = std::make_shared<FsJob>();
  job->path = path;
  job->progress = progress;
  job->cancel = core::register_fs_operation(op_id);

  std::function<core::Result<void>()> worker = [job, kind] {
    return kind == FsJobKind::Mkdir ? mkdir_all_with_progress(*job) : delete_tree_with_progress(*job);
  };
  auto joining = core::join_blocking_job(std::move(worker));
  auto joined = co_await std::move(joining);
  core::unregister_fs_operation(op_id, job->cancel);

  core::Result<void> result;
  if (!joined.ok())
    result = core::fail("join error: " + joined.failure);
  else
    result = std::move(*joined.value);
  // Workers send no closing event when they fail, so this is the only one the page gets.
  if (!result && progress) {
    FsProgress last;
    last.completed = job->completed.load();
    // Still 0 when the job was stopped during the scan, since the total is stored after it.
    last.total = job->total.load();
    last.current_path = path;
    last.stage = "finalizing";
    last.done = true;
    // A stop is known only by this text, which must stay the same as the one in cancelled().
    if (result.error().detail == "cancelled")
      last.cancelled = true;
    else
      last.error = core::fmt_app_error(result.error());
    progress(last);
  }
  co_return result;
}

}  // namespace pallex::desktop
