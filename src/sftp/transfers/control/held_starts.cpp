/*
 * A table of starts keyed by transfer id, under one mutex. Starts leave it through take, which
 * removes the entry and clears its queued flag under the lock, so of two threads racing for one id
 * a single one gets the start and the other finds nothing.
 */
#include "sftp/transfers/control/held_starts.hpp"

#include "sftp/transfers/worker/transfer_worker.hpp"

#include <map>
#include <mutex>

namespace pallex::sftp {
namespace {

struct HeldStart {
  PendingStart start;
  bool claim_scope;
};

struct HeldStarts {
  std::mutex mutex;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, HeldStart, std::less<>> by_id;
};

HeldStarts& held_starts() {
  static HeldStarts table;
  return table;
}

std::optional<HeldStart> take(std::string_view id) {
  HeldStarts& table = held_starts();
  std::lock_guard lock(table.mutex);
  const auto it = table.by_id.find(id);
  if (it == table.by_id.end()) return std::nullopt;
  HeldStart held = std::move(table.by_id.extract(it).mapped());
  held.start.entry->queued = false;
  return held;
}

}  // namespace

void hold_start(PendingStart start, bool claim_scope) {
  HeldStarts& table = held_starts();
  // Copied before `start` is moved into the table. The queued flag is also set before the insert;
  // set afterwards, it could overwrite the false of a take that came in between.
  std::string id = start.id;
  // It waits its turn as one in the scheduler's line does: its summary says
  // queued, and the flusher's passes leave it out.
  start.entry->queued = true;
  std::lock_guard lock(table.mutex);
  table.by_id.insert_or_assign(std::move(id), HeldStart{std::move(start), claim_scope});
}

std::optional<PendingStart> take_held_start(std::string_view id) {
  auto held = take(id);
  if (!held) return std::nullopt;
  return std::move(held->start);
}

bool is_start_held(std::string_view id) {
  HeldStarts& table = held_starts();
  // The answer can be outdated once the lock is released; to act on a start, take it and test the
  // result.
  std::lock_guard lock(table.mutex);
  return table.by_id.contains(id);
}

void spawn_held_start(std::string_view id) {
  auto held = take(id);
  if (!held) return;
  PendingStart& start = held->start;
  // Runs after take has released the mutex, with the claim_scope given at the hold.
  spawn_transfer_worker(TransferWorker{std::move(start.id), start.entry, std::move(start.session_id),
                                       std::move(start.job), held->claim_scope});
}

}  // namespace pallex::sftp
