#pragma once
// Carrying a source's times over to its target once the target is in place,
// as the transfer's options ask (preserveModified; preservePermissions alone
// makes the step run but copies nothing). A failure here is the failure of
// that file's step; the target stays in place. The coroutines take their
// arguments by reference: await each at once.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/records/presentation.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <optional>
#include <string>

namespace pallex::sftp {

// After a download: the local file's modification time from the remote file's
// (whole seconds; the access time untouched). Failures: the client's text of
// the remote lstat, "preserve modification time: <error>".
core::Task<core::Result<void>> preserve_modification_time(SftpClient& client, const std::string& remote_path,
                                                          const std::string& local_path, const TransferEntry& entry);

// After an upload: the remote file's access and modification times from the
// local file's (each when it lies in 1970 .. 2^32 s; a version 3 request sends
// both or neither, so a time that cannot go keeps the remote one). Failures:
// the local lstat's system text, "preserve metadata <remote path>: <error>".
core::Task<core::Result<void>> preserve_metadata(SftpClient& client, const std::string& local_path,
                                                 const std::string& remote_path, const TransferEntry& entry);

// What preserve_metadata sets for a local file in the state `local` under
// `options` that keep metadata, when nothing of it comes from the server (none
// when only one of the two times can go: preserve_metadata then asks the
// server for the other).
std::optional<FileAttributes> local_metadata_attributes(const platform::FileStatus& local, const Options& options);

}  // namespace pallex::sftp
