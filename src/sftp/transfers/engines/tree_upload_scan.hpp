#pragma once
// The local side of a folder upload: the tree below the local root, walked
// depth-first without following links, as the files to send (with the remote
// path each goes to and what it looked like), the remote folders to make (the
// root first, every folder before the folders inside it) and the folders that
// could not be read. Partial files (".pallex-part") are never sent; links go
// through the transfer's link policy. A name that is not UTF-8 (which the
// server's protocol cannot carry) and a FIFO, socket or device are left out,
// each a "skipped" result of the transfer that names it with its undecodable
// bytes and control characters escaped ("\xff"); the rest is sent.

#include "core/result.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp {

struct UploadScanFile {
  std::string local_path;
  std::string remote_path;
  SourceIdentity source;
};

struct UploadScanFolder {
  std::string local_path;
  std::string remote_path;
};

struct UploadScan {
  std::vector<UploadScanFile> files;
  std::vector<UploadScanFolder> folders;
  // A folder that could not be listed, or whose listing broke off: outcome "failed", the system's text.
  std::vector<PathResult> failures;
};

// The parent's remote path without its trailing '/', then '/', then the name ("/" and "a" give "/a").
std::string remote_child_path(std::string_view parent, std::string_view name);

// What a skipped name that is not UTF-8 says; a skipped special file says
// "not a regular file (a FIFO)" and the like.
inline constexpr std::string_view kUnsentNameMessage = "file name is not valid UTF-8; not sent";

// Walks the tree (blocking; the stop flags are looked at before each folder).
// Failures that end the job: "cancelled" / "paused", the root's system text,
// "upload root must be a real directory", "stat <path>: <system text>", and a
// link the policy rejects.
core::Result<UploadScan> scan_upload_tree(TransferEntry& entry, const std::string& local_root,
                                          const std::string& remote_root);

}  // namespace pallex::sftp
