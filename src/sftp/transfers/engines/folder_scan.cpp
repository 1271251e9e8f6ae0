/*
 * Builds the work list of a folder download by walking the remote tree, making local folders on
 * the way. The root and the accepted children go through one lambda, which applies the link
 * policy, stacks folders and appends files to the scan. Each listed folder is popped twice: first
 * to be made and read, then, after its contents, to be recorded. Cancel and pause are looked at on
 * each pop and passed to the listing too; either one ends the walk with an error instead of a
 * partial scan.
 */
#include "sftp/transfers/engines/folder_scan.hpp"

#include "platform/local_fs.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/tree_symlinks.hpp"
#include "sftp/transfers/engines/workspace_paths.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"

#include <chrono>
#include <limits>

namespace pallex::sftp {
namespace {

struct WalkItem {
  std::string remote_path;
  std::string local_path;
  FileAttributes attrs;
  // Tells the two pops of a folder apart: false while it must still be made and listed, true once
  // its contents have left the stack.
  bool visited = false;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum avoids a sum that could wrap before it is compared: with b = 3
  // and a one below the maximum, a is above maximum - 3, so the maximum is returned.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void emit_scanning(const std::string& event_name, const FolderScan& scan, const std::string& current, bool paused) {
  TransferProgress p;
  p.stage = "scanning";
  if (paused) p.paused = true;
  FolderProgress f;
  f.total_files = scan.files.size();
  f.current_file = current;
  p.folder = std::move(f);
  emit_transfer_progress(event_name, p);
}

// The local folder made (with the folders above it), once it is known to lie inside the root.
core::Result<void> make_local_folder(const LocalTreeRoot& root, const std::string& path) {
  if (auto inside = root.check_inside(path, true); !inside) return inside;
  if (auto made = platform::create_directories(path); !made)
    return core::fail("mkdir " + path + " failed: " + made.error().text());
  // Checked again now that the folder exists; this second answer is the one the caller gets.
  return root.check_inside(path, true);
}

}  // namespace

core::Task<core::Result<FolderScan>> scan_folder_download(SftpClient& client, std::shared_ptr<TransferEntry> entry,
                                                          std::string event_name, std::string remote_root,
                                                          LocalTreeRoot root, std::string local_root) {
  FolderScan scan;
  const ListingStop stop{entry->cancel, entry->pause};
  auto top = co_await client.lstat(remote_root);
  if (!top) co_return core::fail("stat " + remote_root + " failed: " + top.error().text());
  // Only folders wait on the stack; a file goes into the scan as it is met, so
  // a folder of 200,000 files is held once, not once listed and once stacked.
  std::vector<WalkItem> stack;
  // Set one interval back so that the first call to progress emits at once.
  auto last_event = std::chrono::steady_clock::now() - kTransferProgressInterval;
  const auto progress = [&](const std::string& current) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event < kTransferProgressInterval) return;
    last_event = now;
    emit_scanning(event_name, scan, current, false);
  };
  const auto meet = [&](std::string remote_path, std::string local_path, FileAttributes attrs) -> core::Result<void> {
    // On success the link is neither stacked nor added to the files, so the walk goes on without
    // it; a failure ends the scan.
    if (remote_is_symlink(attrs)) return apply_symlink_policy(*entry, remote_path);
    if (remote_is_directory(attrs)) {
      stack.push_back(WalkItem{std::move(remote_path), std::move(local_path), std::move(attrs), false});
      return {};
    }
    const std::uint64_t size = attrs.size.value_or(0);
    scan.total_bytes = saturating_add(scan.total_bytes, size);
    const auto mtime = attrs.mtime ? std::optional<std::uint64_t>(*attrs.mtime) : std::nullopt;
    scan.files.push_back(FolderFile{std::move(remote_path), std::move(local_path), size, mtime, std::move(attrs)});
    return {};
  };
  // A root that is a plain file gives a scan with one file and no folders.
  if (auto met = meet(remote_root, local_root, std::move(*top)); !met) co_return met.error();
  while (!stack.empty()) {
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    if (entry->cancelled()) co_return cancelled_error();
    if (entry->paused()) {
      emit_scanning(event_name, scan, item.remote_path, true);
      co_return paused_error();
    }
    if (item.visited) {
      // Whatever lay below this folder was stacked above it and is gone by now: for root/a/b, dirs
      // receives b, then a, then root.
      scan.dirs.push_back(FolderDir{item.remote_path, item.local_path,
                                    item.attrs.mtime ? std::optional<std::uint64_t>(*item.attrs.mtime) : std::nullopt});
      continue;
    }
    progress(item.remote_path);
    auto made = co_await core::join_blocking_result([&] { return make_local_folder(root, item.local_path); });
    if (!made) co_return std::move(made).error();
    // Copied because item is moved back onto the stack, which may reallocate as meet pushes
    // children during the listing.
    const std::string remote_dir = item.remote_path;
    const std::string local_dir = item.local_path;
    item.visited = true;
    stack.push_back(std::move(item));
    // The entries are taken reply by reply; a cancel or a pause is seen
    // between the replies, however long the listing runs.
    std::optional<core::AppError> refused;
    ListingSink take = [&](std::vector<DirEntry>& batch) -> SftpResult<void> {
      for (auto& child : batch) {
        if (!is_acceptable_tree_name(child.filename)) {
          entry->add_detail(refused_name_record(remote_dir, child.filename));
          continue;
        }
        if (is_partial_name(child.filename)) continue;
        // The listing's attributes are the entry's own (links not followed), as an lstat would give.
        auto met = meet(join_remote_child(remote_dir, child.filename), platform::join_path(local_dir, child.filename),
                        std::move(child.attrs));
        if (!met) {
          // The sink can stop list_dir only with an SftpError, so the real reason is kept in
          // refused, which is therefore looked at before the listing's own error.
          refused = std::move(met).error();
          return SftpError::cancelled();
        }
      }
      progress(remote_dir);
      return {};
    };
    auto reading = client.list_dir(remote_dir, std::move(take), stop);
    auto listing = co_await std::move(reading);
    if (refused) co_return std::move(*refused);
    // Both a cancel and a pause can end the listing this way; cancel is tested first and wins when
    // both are set.
    if (!listing && listing.error().kind() == SftpErrorKind::Cancelled) {
      if (entry->cancelled()) co_return cancelled_error();
      emit_scanning(event_name, scan, remote_dir, true);
      co_return paused_error();
    }
    if (!listing) co_return core::fail("readdir " + remote_dir + " failed: " + listing.error().text());
  }
  co_return scan;
}

}  // namespace pallex::sftp
