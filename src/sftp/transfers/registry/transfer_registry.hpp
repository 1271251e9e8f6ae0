#pragma once
// The process-wide map from transfer id to its shared entry. The lock is held
// only to insert, remove, look up and copy out; the one exception is
// find_transfers_by_task, which reads each entry's presentation under it
// (nothing takes the registry lock while it holds an entry lock).

#include "core/keyed_map.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex::sftp {

using TransferRegistry = core::KeyedMap<std::shared_ptr<TransferEntry>>;
using TransferPairs = std::vector<std::pair<std::string, std::shared_ptr<TransferEntry>>>;

// Created on first use, never torn down.
TransferRegistry& transfer_registry();

// A new transfer: a fresh id (UUID v4) and entry, registered.
std::pair<std::string, std::shared_ptr<TransferEntry>> register_new_transfer();

// Inserts the pairs whose ids are not registered yet, under one hold of the
// lock, in order (the first of two pairs with one id wins); how many it inserted.
std::size_t insert_new_transfer_entries(TransferPairs pairs);

// The entry, or "transfer not found: <id>".
core::Result<std::shared_ptr<TransferEntry>> find_transfer(std::string_view id);
// The entry, or null.
std::shared_ptr<TransferEntry> lookup_transfer(std::string_view id);
// Removes the id; the entry it held, or null.
std::shared_ptr<TransferEntry> remove_transfer(std::string_view id);
// How many entries remove_transfer has taken out so far (raised before it returns).
std::uint64_t transfer_removals();

// Every (id, entry) pair, copied under the lock, in no particular order.
TransferPairs snapshot_transfer_registry();
// Every entry (each knows its id), copied under the lock, in no particular
// order: no text is copied, for the passes that visit every transfer.
std::vector<std::shared_ptr<TransferEntry>> snapshot_transfer_entries();

// The ids of the registered transfers that are not done and whose
// presentation's taskId equals `task_id` (a transfer without one never matches).
std::vector<std::string> find_transfers_by_task(std::string_view task_id);

// Whether the SSH session registry still holds the session.
bool has_ssh_session(const std::string& session_id);

// Whether the session is held and its transport still open: the transport is
// marked ended before its channels' streams end, so a copy that failed because
// its connection went sees false here even while the registry still holds the
// session.
bool ssh_session_open(const std::string& session_id);

// Whether the session's link has gone dark: it is held and open, yet its
// server sends nothing within `limit` even when probed. The bytes its server
// had sent by then when so; none when it answered or the session is closed.
core::Task<std::optional<std::uint64_t>> dark_link_heard(std::string session_id, std::chrono::milliseconds limit);

// Whether a restart on `session_id` would meet the dark link `dark` again:
// it is the same session and its server has sent nothing since.
bool still_dark(const std::optional<DarkLink>& dark, const std::string& session_id);

// "transfer://<id>": the event of one transfer's progress.
std::string transfer_event_name(std::string_view id);

}  // namespace pallex::sftp
