#pragma once
// The failures of a tree scan, named by the full path of the entry.

#include "core/app_error.hpp"
#include "platform/local_fs.hpp"
#include "sftp/error.hpp"

#include <string>
#include <string_view>

namespace pallex::sync {

inline constexpr std::string_view kRootNotRealDirectoryMessage = "sync root must be a real directory";
inline constexpr std::string_view kRootNotDirectoryMessage = "sync root must be a directory";
inline constexpr std::string_view kTooManyEntriesMessage =
    "directory comparison exceeds 200,000 entries; narrow the roots or exclusions";

// Not found: "sftp.sync_path_missing" with the path; permission denied:
// "sftp.sync_path_permission" with the path; anything else the path, ": " and
// the system's text.
core::AppError map_local_sync_path_error(const std::string& path, const platform::OsError& error);
// The same for an SFTP failure (status 2 and 3; anything else its text).
core::AppError map_sftp_sync_path_error(const std::string& path, const sftp::SftpError& error);

// "sftp.sync_cancelled", without detail.
core::AppError sync_cancelled_error();

}  // namespace pallex::sync
