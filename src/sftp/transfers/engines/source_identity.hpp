#pragma once
// What a transfer's source looked like when its partial file was started, and
// whether it still does. A resumed transfer keeps the bytes of its partial
// only while the source's identity is unchanged; a download's source is
// checked once more after the copy, before the target is replaced.
//
// Remote kinds are read from the whole file-type field of the permissions (a
// socket is never a link, a link never a regular file); attributes without
// permissions are of no known kind.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <string>

namespace pallex::sftp {

inline constexpr std::uint32_t kRemoteTypeMask = 0170000;
inline constexpr std::uint32_t kRemoteRegular = 0100000;
inline constexpr std::uint32_t kRemoteDirectory = 0040000;
inline constexpr std::uint32_t kRemoteSymlink = 0120000;

bool remote_is_regular(const FileAttributes& a);
bool remote_is_directory(const FileAttributes& a);
bool remote_is_symlink(const FileAttributes& a);

// Unequal sizes differ; then the nanosecond times when both have them, else
// the second times when both have them; otherwise they are equal.
bool source_identity_eq(const SourceIdentity& a, const SourceIdentity& b);

// A download's source: the remote size (0 when not given), its modification
// time in seconds when given, no nanoseconds.
SourceIdentity download_identity(const FileAttributes& a);

// A local file: its size, and its modification time in nanoseconds (when it
// lies after 1970 and fits 64 bits) and in seconds (when after 1970).
SourceIdentity local_identity(const platform::FileStatus& s);

// "download source changed while transferring: <path>": the remote source is
// no longer what the copy began with (also when it yields bytes past its size).
core::AppError download_source_changed(const std::string& remote_path);
// "upload source changed while transferring; partial kept, target untouched":
// the same for a local source.
core::AppError upload_source_changed();

// Looks at the remote path again (links not followed): "download source
// changed while transferring: <path>" when it is now a link or anything but a
// regular file, or its size or modification time differs from `start`'s
// (absent on both sides is equal, on one side a change). A failing look is the
// client's error text. (Its arguments are references: await it at once.)
core::Task<core::Result<void>> check_download_source(SftpClient& client, const std::string& remote_path,
                                                     const FileAttributes& start);
// The same judgement of a look already answered.
core::Result<void> judge_download_source(const std::string& remote_path, const FileAttributes& start,
                                         const SftpResult<FileAttributes>& now);

// Whether the source decides the resume: the TransferSpec's recorded identity against
// the one seen now. Changed: the partial's bytes are worthless; Same: every
// byte of this transfer's partial is a candidate; Unrecorded: the caller's offset stands.
enum class SourceVerdict { Unrecorded, Same, Changed };
SourceVerdict judge_source(const std::optional<SourceIdentity>& recorded, const SourceIdentity& now);

// Under the TransferSpec's lock: the verdict on the entry's recorded source, and `now`
// recorded as its source (an entry without a TransferSpec: Unrecorded, nothing kept).
SourceVerdict record_source_identity(TransferEntry& entry, const SourceIdentity& now);

}  // namespace pallex::sftp
