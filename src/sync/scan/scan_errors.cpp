/*
 * Turns local and SFTP failures into the app errors a scan reports, giving both sides the same
 * code for the same condition.
 */
#include "sync/scan/scan_errors.hpp"

#include "core/result.hpp"
#include "sftp/wire.hpp"

#include <cerrno>

namespace pallex::sync {

core::AppError map_local_sync_path_error(const std::string& path, const platform::OsError& error) {
  if (error.code == ENOENT) return core::AppError(core::AppErrorCode::SftpSyncPathMissing, path);
  // Either code counts as denied. Below the root, ScanRecorder::failed turns this result into a
  // skipped entry, while the other results end the scan.
  if (error.code == EACCES || error.code == EPERM) return core::AppError(core::AppErrorCode::SftpSyncPathPermission, path);
  return core::fail(path + ": " + error.text());
}

core::AppError map_sftp_sync_path_error(const std::string& path, const sftp::SftpError& error) {
  if (error.is_status(sftp::wire::kNoSuchFile)) return core::AppError(core::AppErrorCode::SftpSyncPathMissing, path);
  if (error.is_status(sftp::wire::kPermissionDenied))
    return core::AppError(core::AppErrorCode::SftpSyncPathPermission, path);
  return core::fail(path + ": " + error.text());
}

core::AppError sync_cancelled_error() { return core::AppError(core::AppErrorCode::SftpSyncCancelled); }

}  // namespace pallex::sync
