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
  bool visited = false;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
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
  return root.check_inside(path, true);
}

}  // namespace

core::Task<core::Result<FolderScan>> scan_folder_download(SftpClient& client, std::shared_ptr<TransferEntry> entry,
                                                          std::string event_name, std::string remote_root,
                                                          LocalTreeRoot root, std::string local_root) {
  FolderScan scan;
  auto top = co_await client.lstat(remote_root);
  if (!top) co_return core::fail("stat " + remote_root + " failed: " + top.error().text());
  std::vector<WalkItem> stack;
  stack.push_back(WalkItem{remote_root, local_root, std::move(*top), false});
  auto last_event = std::chrono::steady_clock::now() - kTransferProgressInterval;
  while (!stack.empty()) {
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    if (entry->cancelled()) co_return cancelled_error();
    if (entry->paused()) {
      emit_scanning(event_name, scan, item.remote_path, true);
      co_return paused_error();
    }
    if (item.visited) {
      scan.dirs.push_back(FolderDir{item.remote_path, item.local_path,
                                    item.attrs.mtime ? std::optional<std::uint64_t>(*item.attrs.mtime) : std::nullopt});
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event >= kTransferProgressInterval) {
      last_event = now;
      emit_scanning(event_name, scan, item.remote_path, false);
    }
    if (remote_is_symlink(item.attrs)) {
      if (auto policy = apply_symlink_policy(*entry, item.remote_path); !policy) co_return std::move(policy).error();
      continue;
    }
    if (!remote_is_directory(item.attrs)) {
      const std::uint64_t size = item.attrs.size.value_or(0);
      scan.total_bytes = saturating_add(scan.total_bytes, size);
      const auto mtime = item.attrs.mtime ? std::optional<std::uint64_t>(*item.attrs.mtime) : std::nullopt;
      scan.files.push_back(
          FolderFile{std::move(item.remote_path), std::move(item.local_path), size, mtime, std::move(item.attrs)});
      continue;
    }
    auto made = co_await core::join_blocking_result([&] { return make_local_folder(root, item.local_path); });
    if (!made) co_return std::move(made).error();
    auto listing = co_await client.read_dir(item.remote_path);
    if (!listing) co_return core::fail("readdir " + item.remote_path + " failed: " + listing.error().text());
    const std::string remote_dir = item.remote_path;
    const std::string local_dir = item.local_path;
    item.visited = true;
    stack.push_back(std::move(item));
    for (auto& child : *listing) {
      if (!is_acceptable_tree_name(child.filename)) {
        entry->add_detail(refused_name_record(remote_dir, child.filename));
        continue;
      }
      if (is_partial_name(child.filename)) continue;
      // The listing's attributes are the entry's own (links not followed), as an lstat would give.
      stack.push_back(WalkItem{join_remote_child(remote_dir, child.filename),
                               platform::join_path(local_dir, child.filename), std::move(child.attrs), false});
    }
  }
  co_return scan;
}

}  // namespace pallex::sftp
