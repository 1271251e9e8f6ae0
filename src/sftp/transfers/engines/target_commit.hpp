#pragma once
// How a finished partial takes its target's place: replacing what is there,
// or, for a target a "rename" decision chose, never replacing anything (a
// name taken meanwhile gives way to the next free one), or, for a file of a
// sync run whose target side held nothing at compare time, never replacing
// anything (a name taken meanwhile fails the transfer: its guard expected none).

#include "sftp/transfers/records/transfer_spec.hpp"

#include <cstdint>
#include <optional>

namespace pallex::sftp {

enum class TargetCommit { Replace, KeepOthers, NewOnly };

// NewOnly for a TransferSpec with a sync Guard that expects nothing on the target
// side; KeepOthers when the single-file TransferSpec's conflict decisions renamed its target
// (for a download the decision for its remote path; an upload's renamed target
// no longer carries the path the decision was made for), else Replace.
TargetCommit single_file_commit(const TransferSpec& spec);

// The mode of a new target: the default mode of a new file on its side
// (`default_mode`) less every permission bit its source lacks, so that a copy
// is never open to more people than its source (under a 0644 default a 0600
// key arrives as 0600, a 0755 script as 0644). A source whose mode is not
// known gets the default.
std::uint32_t new_target_mode(std::uint32_t default_mode, std::optional<std::uint32_t> source_mode);

}  // namespace pallex::sftp
