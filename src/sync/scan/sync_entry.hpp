#pragma once
// One entry of a sync tree as its identity: what a scan records and what the
// guard and the apply compare against, local or remote alike. Links are never
// followed, and the kind comes from the whole file-type field: "dir", "file"
// (a regular file), "symlink", and "other" for FIFOs, sockets and devices,
// which sync never reads, copies or deletes.
//
// Paths: a root loses its trailing '/' (and "/." parts) before it is looked
// at, so "link/" names the link and not the folder it points to; an entry's
// path is the root, one '/' and the relative path ("/" and "a" give "/a").

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/local_fs.hpp"
#include "sftp/client.hpp"
#include "sftp/identity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::sync {

// The file-type field of SFTP permissions and its values.
inline constexpr std::uint32_t kFileTypeMask = 0xF000;
inline constexpr std::uint32_t kFileTypeDir = 0x4000;
inline constexpr std::uint32_t kFileTypeRegular = 0x8000;
inline constexpr std::uint32_t kFileTypeSymlink = 0xA000;

// A local entry's identity: times from the last write (absent before 1970;
// the nanoseconds also absent beyond 64 bits), size 0 for a folder.
sftp::Identity local_identity(const platform::EntryInfo& info);

// A remote entry's identity from its attributes: the kind from the file-type
// field ("file" when no permissions are reported), size 0 for a folder or
// when not reported, the whole-second mtime when reported, never nanoseconds.
sftp::Identity remote_identity(const sftp::FileAttributes& attrs);

// Whether attributes say regular file, folder (the whole file-type field).
bool is_regular_file(const sftp::FileAttributes& attrs);
bool is_directory(const sftp::FileAttributes& attrs);

// A root as it is examined: without trailing '/' or "/." parts ("/" stays).
std::string sync_root_path(std::string_view root);
// The path of `relative` below a root made by sync_root_path; the root itself
// when `relative` is empty.
std::string sync_entry_path(const std::string& root, std::string_view relative);

// The relative path of `name` in the folder at relative path `parent` ("" for the root).
std::string relative_child_path(const std::string& parent, std::string_view name);

// The identity of the entry at `path`, or nothing when there is none: through
// `client` (LSTAT) on the remote side, from the local file system (on the
// blocking pool) without one. Other failures: the path, ": " and the system's
// or the server's text.
core::Task<core::Result<std::optional<sftp::Identity>>> stat_remote_sync_entry(std::string path,
                                                                              sftp::SftpClient* client);
// The same for several paths at once, each path's answer at its place: the
// remote LSTATs all go out before the first reply is awaited, the local looks
// run in one job on the blocking pool.
core::Task<std::vector<core::Result<std::optional<sftp::Identity>>>> stat_sync_entries(std::vector<std::string> paths,
                                                                                     sftp::SftpClient* client);

}  // namespace pallex::sync
