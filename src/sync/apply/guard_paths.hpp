#pragma once
// The re-check of one side of a planned sync change before anything is
// written: the root must still be a real folder, and every part of the path
// from the top down must still look as the compare saw it. The apply runs it
// before each change, and every transfer a sync apply made runs it on both
// sides (the local one first) before it touches its source and again right
// before it replaces its target.
//
// Per part, against the expected inventory (an entry there means "this is
// what was there", none means "nothing was there"):
//   expected nothing, found nothing  -> the rest is new as well: passes
//   expected nothing, found anything -> changed
//   expected something, found nothing -> changed
//   expected a folder                -> any folder passes (its times are not compared)
//   expected anything else           -> passes only when identity_equals holds
// Links are never followed. Failures: "sync root changed: <root as given>",
// "path changed during sync; compare again: <full path of the first part
// that differs>", the failure of examining an entry (its path and the
// system's or server's text), and "sync path is not a relative path: <path>"
// for a path with an empty, "." or ".." part.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"
#include "sync/scan/inventory.hpp"

#include <string>
#include <string_view>

namespace pallex::sync {

inline constexpr std::string_view kRootChangedPrefix = "sync root changed: ";
inline constexpr std::string_view kPathChangedPrefix = "path changed during sync; compare again: ";
inline constexpr std::string_view kNotRelativePathPrefix = "sync path is not a relative path: ";

// One side: the remote one through `client`, the local one without. It
// borrows `expected`, which must outlive the task.
core::Task<core::Result<void>> verify_guard_paths(std::string root, std::string path, const Inventory& expected,
                                                  sftp::SftpClient* client);

// What a transfer's guard expects of one side: its path's ancestors as
// folders, and the path itself when the compare saw it there.
Inventory guard_expectations(const std::string& path, const std::optional<sftp::Identity>& planned);

// Both sides of a sync transfer's guard, the local one first (the check the
// transfer engines run through their hook).
core::Task<core::Result<void>> verify_transfer_guard(sftp::Guard guard, sftp::SftpClient& client);

}  // namespace pallex::sync
