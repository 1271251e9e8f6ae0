#pragma once
// What the page reads of the transfers: the summary of each one (the list
// and "transfers://changed"), one transfer's counters, and the outcome of
// each path it handled. The views copy what they send.

#include "core/commands.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::sftp {

// The TransferSummary of a transfer, keys in ascending byte order; nothing
// for an entry without a TransferSpec. The TransferSpec lock is held while it is built.
std::optional<core::Json> serialize_transfer_summary(const std::string& id, TransferEntry& entry);

// The name the list shows: the last component of the source path (both '/'
// and '\' separate; a trailing separator is ignored), or the whole path when
// it has none (empty, a root, ending in "..").
std::string transfer_file_name(std::string_view path);

// Every summary, each built under its transfer's summary lock (no order).
core::Json transfers_snapshot();
// The same written as text, as dump_json writes transfers_snapshot(): what
// the command replies, never built as a tree.
core::JsonText transfers_snapshot_text();

// {"transferred","total","done","paused","error"}, or nothing for an unknown id.
std::optional<core::Json> transfer_status(std::string_view id);

// The PathResult list in the order it was appended, or "transfer not found: <id>".
core::Result<core::Json> transfer_results(std::string_view id);

}  // namespace pallex::sftp
