#pragma once
// The job of a transfer described by its TransferSpec alone: transfers started by
// transfer_start, restarted ones, and those of a sync run. A managed
// single-file transfer that has not been prepared first probes its source and
// target and, when the target exists, asks the page what to do (skip,
// overwrite, or rename to a free name); then the engine the TransferSpec names runs.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <memory>
#include <string>

namespace pallex::sftp {

// `spec` is the copy the starter took; the entry's own TransferSpec takes the paths
// the prepare phase settles on.
core::Task<core::Result<void>> run_transfer_job(std::string transfer_id, TransferSpec spec,
                                                std::shared_ptr<TransferEntry> entry);

// A folder download restarted from its TransferSpec moves this many files at once
// when the TransferSpec does not say.
inline constexpr std::uint32_t kDefaultFolderConcurrency = 4;

}  // namespace pallex::sftp
