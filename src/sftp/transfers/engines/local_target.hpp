#pragma once
// A local target and the partial file that takes its place (blocking calls,
// for the blocking pool). The replace is one rename, which replaces a file or
// a link (never what a link points to). Should it fail with a target in the
// way, the old target is parked under this transfer's own name
// "<target>.<owner>.pallex-bak" (created without replacing anything), the
// partial moved in and the park removed, or put back when that fails. A target
// chosen by a rename decision is never replaced (RENAME_NOREPLACE): a name
// taken meanwhile gives way to the next free one. The partial gets the old
// target's mode (for a new file the default less what its source lacks,
// new_target_mode) before it moves in; it is never deleted here.

#include "core/result.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pallex::sftp {

// "target is a directory" for a folder, "target is not a regular file (<kind>)"
// for a FIFO, device or socket; success for a missing target, a file or a link.
core::Result<void> check_local_target_kind(const std::string& target);

// The mode the file at `target` should get: the regular file's there, else a
// new file's for a source of `source_mode` (new_target_mode).
std::uint32_t local_target_mode(const std::string& target, std::optional<std::uint32_t> source_mode);

// Replaces `target` with `partial`. Failures:
//   "target is a directory" (the partial stays),
//   "rename <partial> -> <target> failed: <e>",
//   "park old <target> at <park> failed: <e> (completed copy kept at <partial>)",
//   "rename <partial> -> <target> failed after parking old copy: <e>[; rollback also
//    failed (<e>) — old copy stranded at <park>, completed copy kept at <partial>]".
core::Result<void> replace_local_target(const std::string& partial, const std::string& target, const std::string& owner);

// Moves `partial` to `target`, or to the next free name beside it when that
// is taken; the path used.
core::Result<std::string> place_local_target(const std::string& partial, const std::string& target);

// The commit of a sync run's file: the folder that holds the target is
// reached from the guard's local root one part at a time without following a
// link, and the partial (beside the target) is renamed there, replacing a
// file or a link, or with `new_only` replacing nothing. Failures: "rename
// <partial> -> <target> failed: <e>", and for `new_only` with a name taken
// meanwhile "path changed during sync; compare again: <target>".
core::Result<void> commit_local_sync_target(const std::string& partial, const std::string& target, const Guard& guard,
                                            bool new_only);

// A park of this owner left behind with no target: moved back to the target.
void restore_stranded_local_park(const std::string& target, const std::string& owner);

}  // namespace pallex::sftp
