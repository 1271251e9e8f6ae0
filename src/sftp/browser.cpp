/*
 * Carries out single file operations on a remote host through the SFTP client. Each function packs
 * its requests into a work coroutine, hands that to with_sftp_session and awaits the resulting
 * job. The work captures the function's parameters by reference, which holds because they live in
 * the awaiting coroutine's frame until the job has ended. The client's errors become texts that
 * name the operation and the path.
 */
#include "sftp/browser.hpp"

#include "platform/freed_memory.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"

namespace pallex::sftp {

namespace {

// The other fields keep their defaults, so a caller changes the mode without naming a size, owner
// or time.
FileAttributes permissions_only(std::uint32_t mode) {
  FileAttributes attrs;
  attrs.permissions = mode;
  return attrs;
}

// "<code>: <subject>: <SFTP error text>".
core::AppError failed(std::string_view code, std::string_view subject, const SftpError& error) {
  return core::fail(std::string(code) + ": " + std::string(subject) + ": " + error.text());
}

// Statuses are recognised by how their text begins, so the wording SftpError gives them matters to
// the callers below.
bool starts_with(const SftpError& error, std::string_view status) { return error.text().starts_with(status); }

}  // namespace

core::Task<core::Result<void>> sftp_list(std::string session_id, std::string path, FileEntrySink take) {
  SftpWork<void> work = [&path, &take](SftpClient& client) -> core::Task<core::Result<void>> {
    ListingSink each = [&path, &take](std::vector<DirEntry>& batch) -> SftpResult<void> {
      // list_dir has already taken out "." and ".." and counted the batch against its caps, so
      // each entry here is passed on.
      for (auto& e : batch) take(build_file_entry(e.filename, join_entry_path(path, e.filename), e.attrs));
      return {};
    };
    auto reading = client.list_dir(path, std::move(each));
    if (auto listed = co_await std::move(reading); !listed) co_return failed("sftp.readdir_failed", path, listed.error());
    co_return core::Result<void>{};
  };
  auto job = with_sftp_session(std::move(session_id), std::move(work));
  // The result is held rather than returned at once, so that the memory is given back after a
  // failed listing too.
  auto result = co_await std::move(job);
  // A huge folder's replies were many small buffers, all freed by now.
  platform::return_freed_memory();
  co_return result;
}

core::Task<core::Result<std::optional<FileEntry>>> sftp_stat(std::string session_id, std::string path) {
  SftpWork<std::optional<FileEntry>> work =
      [&path](SftpClient& client) -> core::Task<core::Result<std::optional<FileEntry>>> {
    auto looking = client.lstat(path);
    auto attrs = co_await std::move(looking);
    if (!attrs) {
      // A missing path is an answer, not a failure: the empty optional travels inside a successful
      // result.
      if (starts_with(attrs.error(), "No such file")) co_return std::optional<FileEntry>();
      co_return core::fail(sftp_error_text("stat", path, attrs.error()));
    }
    // "/var/log" gives the name "log"; a path without a slash is its own name.
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    co_return std::optional<FileEntry>(build_file_entry(std::move(name), path, *attrs));
  };
  auto job = with_sftp_session(std::move(session_id), std::move(work));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> sftp_mkdir(std::string session_id, std::string path) {
  SftpWork<void> work = [&path](SftpClient& client) -> core::Task<core::Result<void>> {
    // The client's calls keep their arguments by reference until awaited: they are named here.
    const FileAttributes none, mode = permissions_only(kNewFolderMode);
    // The folder is made without attributes and gets its mode from a second request, because a
    // server may apply its umask to a mode sent with mkdir.
    auto making = client.mkdir(path, none);
    if (auto made = co_await std::move(making); !made) co_return failed("sftp.mkdir_failed", path, made.error());
    // The folder stays when this fails.
    auto setting = client.setstat(path, mode);
    if (auto set = co_await std::move(setting); !set) co_return failed("sftp.chmod_failed", path, set.error());
    co_return core::Result<void>{};
  };
  auto job = with_sftp_session(std::move(session_id), std::move(work));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> sftp_create_file(std::string session_id, std::string path) {
  SftpWork<void> work = [&path](SftpClient& client) -> core::Task<core::Result<void>> {
    // Create and exclusive, neither read nor write: an existing file is refused, never truncated.
    const FileAttributes mode = permissions_only(kNewFileMode);
    auto opening = client.open(path, wire::kOpenCreate | wire::kOpenExclusive, mode);
    auto handle = co_await std::move(opening);
    if (!handle) {
      // Common servers answer an exclusive create of an existing file with a general failure.
      if (starts_with(handle.error(), "Failure")) co_return core::fail("sftp.create_file_failed: " + path + ": file already exists");
      co_return failed("sftp.create_file_failed", path, handle.error());
    }
    // Nothing is written, yet the handle has to be given back. A failed close is reported as a
    // failed creation although the file may already exist.
    auto closing = client.close(*handle);
    if (auto closed = co_await std::move(closing); !closed)
      co_return failed("sftp.create_file_failed", path, closed.error());
    co_return core::Result<void>{};
  };
  auto job = with_sftp_session(std::move(session_id), std::move(work));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> sftp_rename(std::string session_id, std::string old_path, std::string new_path) {
  SftpWork<void> work = [&old_path, &new_path](SftpClient& client) -> core::Task<core::Result<void>> {
    // This is the plain rename request, not the client's posix_rename, which would replace an
    // existing target.
    auto renaming = client.rename(old_path, new_path);
    if (auto renamed = co_await std::move(renaming); !renamed)
      co_return failed("sftp.rename_failed", old_path + " -> " + new_path, renamed.error());
    co_return core::Result<void>{};
  };
  auto job = with_sftp_session(std::move(session_id), std::move(work));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> sftp_chmod(std::string session_id, std::string path, std::uint32_t mode) {
  // The message shows the mode in decimal: 0o10000 is refused as "mode 4096".
  if (mode > kMaxChmodMode)
    co_return core::fail("sftp.chmod_failed: " + path + ": mode " + std::to_string(mode) + " is above 0o7777");
  SftpWork<void> work = [&path, mode](SftpClient& client) -> core::Task<core::Result<void>> {
    const FileAttributes attrs = permissions_only(mode);
    auto setting = client.setstat(path, attrs);
    if (auto set = co_await std::move(setting); !set) co_return failed("sftp.chmod_failed", path, set.error());
    co_return core::Result<void>{};
  };
  auto job = with_sftp_session(std::move(session_id), std::move(work));
  co_return co_await std::move(job);
}

}  // namespace pallex::sftp
