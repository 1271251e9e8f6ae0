#pragma once
// How a finished partial takes its target's place: replacing what is there,
// or, for a target a "rename" decision chose, never replacing anything (a
// name taken meanwhile gives way to the next free one), or, for a file of a
// sync run whose target side held nothing at compare time, never replacing
// anything (a name taken meanwhile fails the transfer: its guard expected none).

#include "sftp/transfers/records/transfer_spec.hpp"

namespace pallex::sftp {

enum class TargetCommit { Replace, KeepOthers, NewOnly };

// NewOnly for a TransferSpec with a sync Guard that expects nothing on the target
// side; KeepOthers when the single-file TransferSpec's conflict decisions renamed its target
// (for a download the decision for its remote path; an upload's renamed target
// no longer carries the path the decision was made for), else Replace.
TargetCommit single_file_commit(const TransferSpec& spec);

}  // namespace pallex::sftp
