/*
 * Walks a local tree with an explicit stack of local and remote path pairs and fills an UploadScan
 * with what to make and send. A popped folder is recorded first and then read to its end; its
 * subfolders go on the stack with their remote path already built. Unsendable entries become
 * details on the transfer entry, unreadable folders become failures inside the scan, and other
 * errors end the walk and drop what was gathered.
 */
#include "sftp/transfers/engines/tree_upload_scan.hpp"

#include "core/utf8.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/tree_symlinks.hpp"

namespace pallex::sftp {
namespace {

PathResult folder_failure(const std::string& folder, const platform::OsError& error) {
  return PathResult{folder, std::nullopt, PathOutcome::Failed, error.text()};
}

// What the upload leaves out: named in its printable form, since a name that is
// not UTF-8 can be neither sent nor shown as it is.
void skip(TransferEntry& entry, const std::string& local, std::string why) {
  entry.add_detail(PathResult{core::printable_path(local), std::nullopt, PathOutcome::Skipped, std::move(why)});
}

}  // namespace

std::string remote_child_path(std::string_view parent, std::string_view name) {
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

core::Result<UploadScan> scan_upload_tree(TransferEntry& entry, const std::string& local_root,
                                          const std::string& remote_root) {
  if (auto stopped = check_stop_flags(entry); !stopped) return std::move(stopped).error();
  auto root = platform::file_status(local_root);
  if (!root) return core::fail(root.error().text());
  if (root->type != platform::FileType::Directory) return core::fail("upload root must be a real directory");

  UploadScan scan;
  std::vector<UploadScanFolder> stack{{local_root, remote_root}};
  while (!stack.empty()) {
    UploadScanFolder folder = std::move(stack.back());
    stack.pop_back();
    if (auto stopped = check_stop_flags(entry); !stopped) return std::move(stopped).error();
    // Recorded before it is opened, so a folder that turns out unreadable is still among the
    // folders to make. It is copied, since the loop below needs both paths.
    scan.folders.push_back(folder);
    auto dir = platform::Directory::open(folder.local_path);
    if (!dir) {
      scan.failures.push_back(folder_failure(folder.local_path, dir.error()));
      continue;
    }
    for (;;) {
      auto next = dir->next();
      if (!next) {
        scan.failures.push_back(folder_failure(folder.local_path, next.error()));
        break;
      }
      if (!*next) break;
      const std::string& name = (*next)->name;
      const std::string local = platform::join_path(folder.local_path, name);
      if (!core::is_valid_utf8(name)) {
        skip(entry, local, std::string(kUnsentNameMessage));
        continue;
      }
      // Tested before the type is known and without a record, so a folder with this suffix is left
      // out with everything below it.
      if (name.ends_with(kPartialFileSuffix)) continue;
      auto status = platform::file_status(local);
      // Unlike an unreadable folder, one entry that vanishes between the listing and this call
      // ends the whole scan.
      if (!status) return core::fail("stat " + local + ": " + status.error().text());
      if (status->type == platform::FileType::Symlink) {
        if (auto policy = apply_symlink_policy(entry, local); !policy) return std::move(policy).error();
      } else if (status->type == platform::FileType::Directory) {
        stack.push_back({local, remote_child_path(folder.remote_path, name)});
      } else if (status->type == platform::FileType::Regular) {
        scan.files.push_back({local, remote_child_path(folder.remote_path, name), local_identity(*status)});
      } else {
        skip(entry, local, std::string("not a regular file (") + platform::file_type_phrase(status->type) + ")");
      }
    }
  }
  return scan;
}

}  // namespace pallex::sftp
