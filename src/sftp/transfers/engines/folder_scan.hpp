#pragma once
// The scan of a folder download: the remote tree walked depth first with an
// explicit stack, every local folder made on the way (inside the chosen local
// folder only), and the files found, in the order they were met. A name the
// listing gives that cannot be one plain component of a path is reported as a
// skipped result and never used; partial files of transfers are left out;
// links follow the transfer's policy.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/engines/tree_entries.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

struct FolderFile {
  std::string remote_path;
  std::string local_path;
  std::uint64_t size = 0;              // 0 when the server gives none
  std::optional<std::uint64_t> mtime;  // seconds
  FileAttributes attrs;                // as the listing gave them (links not followed)
};

struct FolderDir {
  std::string remote_path;
  std::string local_path;
  std::optional<std::uint64_t> mtime;
};

struct FolderScan {
  std::vector<FolderFile> files;  // in the order met
  std::vector<FolderDir> dirs;    // each after everything inside it, the deepest first
  std::uint64_t total_bytes = 0;  // saturating
};

// Walks `remote_root` into `local_root` over `client`, with "scanning" progress
// on `event_name` at most every 80 ms. Stops with "cancelled" / "paused";
// failures "stat <path> failed: <e>", "mkdir <path> failed: <e>",
// "readdir <path> failed: <e>", the root's check, the link policy's refusal.
core::Task<core::Result<FolderScan>> scan_folder_download(SftpClient& client, std::shared_ptr<TransferEntry> entry,
                                                          std::string event_name, std::string remote_root,
                                                          LocalTreeRoot root, std::string local_root);

}  // namespace pallex::sftp
