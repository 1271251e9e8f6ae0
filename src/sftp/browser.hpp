#pragma once
// The remote browser's operations: each opens its own SFTP session on the SSH
// session `session_id`, sends one or two requests, and closes the session
// before it returns. Paths go to the server as given. Failure texts lead with
// their dotted code ("sftp.mkdir_failed: <path>: <SFTP error text>"); the
// session's own failures are those of open_sftp_session.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/file_entry.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

// Takes the entries of a listing one by one, as they arrive.
using FileEntrySink = std::function<void(FileEntry entry)>;
// Every entry of the folder but "." and "..", in the server's order, each
// handed to `take` as its reply arrives (a listing of 200,000 entries is never
// held whole here). A folder that lists more than the client's listing caps
// fails with "sftp.readdir_failed: <path>: Limit exceeded: ...".
core::Task<core::Result<void>> sftp_list(std::string session_id, std::string path, FileEntrySink take);
// The entry of `path` itself (a link as a link); nothing when it does not exist.
core::Task<core::Result<std::optional<FileEntry>>> sftp_stat(std::string session_id, std::string path);
// A new folder with permissions rwxr-xr-x whatever the server's umask.
core::Task<core::Result<void>> sftp_mkdir(std::string session_id, std::string path);
// A new empty file (rw-r--r--); an existing one is never truncated or replaced.
core::Task<core::Result<void>> sftp_create_file(std::string session_id, std::string path);
// Refused by the server when `new_path` exists.
core::Task<core::Result<void>> sftp_rename(std::string session_id, std::string old_path, std::string new_path);
// Sets the permission bits to `mode`; a mode above 0o7777 is refused before anything is sent.
core::Task<core::Result<void>> sftp_chmod(std::string session_id, std::string path, std::uint32_t mode);

}  // namespace pallex::sftp
