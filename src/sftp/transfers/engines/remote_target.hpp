#pragma once
// A remote target and the partial file that takes its place. The commit is
// one atomic replace (posix-rename@openssh.com) when the server offers it.
// Otherwise a version 3 RENAME, which servers refuse over an existing name;
// then the old target is parked under this transfer's own name
// "<target>.<owner>.pallex-bak" (a RENAME never clobbers a park), the partial
// moved in and the park removed, or put back when that fails. A target chosen
// by a rename decision is never replaced: a name taken meanwhile gives way to
// the next free one. The partial carries the old target's mode (for a new file
// the default less what its source lacks, new_target_mode) before it moves in.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"

#include <optional>
#include <string>
#include <vector>

// The coroutines here take their texts by reference: await each at once.

namespace pallex::sftp {

// lstat of the path: its attributes, nothing when the server says "No such
// file", else "stat <path>: <error>".
core::Task<core::Result<std::optional<FileAttributes>>> stat_remote_target(SftpClient& client, const std::string& path);
// The same answer from an lstat's reply already in hand.
core::Result<std::optional<FileAttributes>> remote_target_from(const std::string& path,
                                                               SftpResult<FileAttributes> attrs);

// The same for many paths at once, their requests pipelined; one answer per path, in order.
core::Task<std::vector<core::Result<std::optional<FileAttributes>>>> stat_remote_targets(
    SftpClient& client, const std::vector<std::string>& paths);

// What the entry is, for a message: "a file", "a folder", "a symbolic link",
// "a FIFO", "a character device", "a block device", "a socket", "an unknown
// kind of file" (also when the server gives no type).
const char* remote_kind_phrase(const FileAttributes& attrs);

// "target is a directory" for a folder, "target is not a regular file (<kind>)"
// for a FIFO, device or socket; success for a missing target, a file or a link.
core::Result<void> check_remote_target_kind(const std::optional<FileAttributes>& target);

// Replaces `target` with `partial` (whose bytes are complete) as above. Failures:
//   "target is a directory" (the partial stays),
//   "rename <partial> -> <target> failed: <e>",
//   "park old <target> at <park> failed: <e> (completed copy kept at <partial>)",
//   "rename <partial> -> <target> failed after parking old copy: <e>[; rollback also
//    failed (<e>) — old copy stranded at <park>, completed copy kept at <partial>]".
core::Task<core::Result<void>> replace_remote_target(SftpClient& client, const std::string& partial,
                                                     const std::string& target, const std::string& owner,
                                                     std::optional<std::uint32_t> source_mode);

// The mode a partial takes before it replaces `target` (as lstat saw it): the
// old regular file's, else a new file's for a source of `source_mode`.
std::uint32_t partial_mode_for(const std::optional<FileAttributes>& target, std::optional<std::uint32_t> source_mode);

// The replace's renames alone, for a caller that has checked the target and
// given the partial its mode itself (in the same flight as this rename).
core::Task<core::Result<void>> commit_remote_replace(SftpClient& client, const std::string& partial,
                                                     const std::string& target, const std::string& owner);

// The replace without posix-rename: a version 3 RENAME, and when a target is
// in the way the park, the move and the park's removal (or its return).
core::Task<core::Result<void>> replace_remote_target_by_parking(SftpClient& client, const std::string& partial,
                                                                const std::string& target, const std::string& owner);

// Puts `partial` at `target` or, when that name is taken, at the next free name
// beside it (hardlink@openssh.com when offered, else a version 3 RENAME); the path used.
// The partial first gets a new file's mode for a source of `source_mode`.
core::Task<core::Result<std::string>> place_remote_target(SftpClient& client, const std::string& partial,
                                                         const std::string& target,
                                                         std::optional<std::uint32_t> source_mode);

// A sync run's new file, for a caller that gave the partial the new file's
// mode itself: a version 3 RENAME, which never replaces anything. A name taken
// meanwhile: "path changed during sync; compare again: <target>"; else
// "rename <partial> -> <target> failed: <e>".
core::Task<core::Result<void>> commit_new_remote_target(SftpClient& client, const std::string& partial,
                                                        const std::string& target);

// A park of this owner left behind with no target: moved back to the target.
core::Task<void> restore_stranded_remote_park(SftpClient& client, const std::string& target, const std::string& owner);
// The same from the lstat replies of the park and the target, asked together:
// the target's reply, or a fresh lstat of it when the park went back.
core::Task<SftpResult<FileAttributes>> restore_stranded_remote_park(SftpClient& client, const std::string& target,
                                                                    const std::string& owner,
                                                                    const SftpResult<FileAttributes>& parked,
                                                                    SftpResult<FileAttributes> present);

}  // namespace pallex::sftp
