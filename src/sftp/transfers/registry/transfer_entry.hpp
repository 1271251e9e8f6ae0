#pragma once
// The run-time state of one transfer, shared by reference count between the
// registry, its worker and engines, the scheduler, the journal, the views and
// the sync engine. Flags and counters are atomic (sequentially consistent);
// every compound field has its own lock. Lock order, outermost first: TransferSpec,
// then presentation, owner, upload baselines, error, details (the journal
// writer holds the TransferSpec's lock while it writes the upload baselines and then the
// details, each in turn); rate and last progress are taken alone.
//
// How the flags combine (the page reads the flags, not a state name):
//   waiting for a slot: running, queued        running: running, not queued
//   paused: pause, not done, not running       completed: done, no cancel, no error
//   failed: done, error, no cancel             cancelled: cancel, done, error
//   waiting for the connection: waitingForConnection, not done, not paused, not running

#include "core/async/wake_signal.hpp"
#include "core/async/watch.hpp"
#include "core/locked.hpp"
#include "core/operations.hpp"
#include "core/result.hpp"
#include "sftp/transfers/records/journal.hpp"
#include "sftp/transfers/registry/transfer_progress.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp {

// The measured speed, kept by the journal flusher.
struct RateSample {
  std::chrono::steady_clock::time_point at{};
  std::uint64_t bytes = 0;  // transferred at `at`
  double bytes_per_second = 0.0;
};

// The conflict decisions the page delivered last, with the conflict request they answer.
struct PendingDecisions {
  std::uint64_t request = 0;
  std::optional<ConflictDecisions> decisions;
};

// Whether a transfer is finished, with its last failure text, read as one.
struct TransferOutcome {
  bool done = false;
  std::optional<std::string> error;
};

// The session a transfer's failure found dark (open, its server silent even
// when probed), and the bytes its server had sent by then.
struct DarkLink {
  std::string session_id;
  std::uint64_t bytes_heard = 0;
};

struct TransferEntry {
  // The id it is registered under, set once before it is registered (empty
  // for an entry that never is); lets the registry be copied without copying
  // texts under its lock.
  std::string id;
  // The user cancelled (stops the worker with "cancelled") or paused (or the
  // session ended: stops it with "paused"). Shared cells, so an operation can
  // put its own cancel flag here before the entry is shared.
  core::CancelFlag cancel = core::new_cancel_flag();
  core::CancelFlag pause = core::new_cancel_flag();
  // Bytes done (for single files also the offset the next run resumes from) and expected (0: unknown).
  std::atomic<std::uint64_t> transferred{0};
  std::atomic<std::uint64_t> total{0};
  // Finished: completed, failed or cancelled. Written together with the error
  // under the error's lock (set_outcome, set_done), so that outcome() never
  // shows a failed transfer as done without its error.
  std::atomic<bool> done{false};
  // The last failure text.
  core::Locked<std::optional<std::string>> error;
  // What the transfer does; a transfer without one is invisible in the list and the journal.
  core::Locked<std::optional<TransferSpec>> spec;
  // Decisions from the page, and the signal that new ones were stored.
  core::Locked<PendingDecisions> pending_decisions;
  core::async::WakeSignal decisions_notice;
  // The token that names the transfer's partial files (a UUID of its own, not the transfer id).
  core::Locked<std::string> owner;
  // No partial file carries the owner token: the token is new, or a cancel
  // removed the old token's partials and gave the transfer a new one, or a
  // cancelled upload removed its own partial (cleared when a run may make
  // one: a folder's worker as it starts, a single file's once it has its place).
  std::atomic<bool> fresh_owner{false};
  // The outcome of each path handled so far.
  core::Locked<std::vector<PathResult>> details;
  core::Locked<RateSample> rate;
  // Counts the ends of workers; every waiter present is woken at each end.
  core::async::WatchSender<std::uint64_t> running_notice{0};
  // Raised by 1 before every "transfers://changed" about this transfer.
  std::atomic<std::uint64_t> revision{0};
  // Held while the revision is raised and its summary built and sent, and
  // while a snapshot builds this transfer's summary: a summary's revision is
  // the one of the change it shows.
  core::WordLock summary_mutex;
  // Conflict questions asked so far; a decision quotes the current number.
  std::atomic<std::uint64_t> conflict_request{0};
  std::atomic<std::uint64_t> skipped_symlinks{0};
  core::Locked<Presentation> presentation;
  core::Locked<ShownProgress> last_progress;
  // Per-file state of a tree upload, by local path.
  core::Locked<UploadBaselines> upload_baselines;
  // Stopped because its SSH session went away, or failed on a link gone
  // dark; waits to be restarted.
  std::atomic<bool> waiting_for_connection{false};
  // Set with the wait of a dark link: not restarted on that session until its server is heard again.
  core::Locked<std::optional<DarkLink>> dark_link;
  // Waits for a scheduler slot.
  std::atomic<bool> queued{false};
  // Started by transfer_start (single files go through the prepare phase).
  std::atomic<bool> managed{false};
  // The prepare phase has run to its end.
  std::atomic<bool> prepared{false};
  // A worker owns the transfer: claimed by the starter with an atomic swap.
  std::atomic<bool> running{false};
  // The journal save that carries the transfer's record, asked for as it was
  // started and awaited by its worker once it has a slot, before anything of
  // it touches a disk (0: none owed).
  std::atomic<std::uint64_t> journal_ticket{0};
  // Whoever started it waits for its end and takes its outcome, and its record
  // out of the queue (a sync apply): a run that ends well saves nothing for it.
  std::atomic<bool> outcome_taken{false};

  bool cancelled() const { return cancel->load(); }
  // Done (or not) with the failure text `text` (none: no failure), as one change.
  void set_outcome(bool finished, std::optional<std::string> text) {
    error.with([&](std::optional<std::string>& e) {
      e = std::move(text);
      done = finished;
    });
  }
  // Done (or not), the error kept as it is.
  void set_done(bool finished) {
    error.with([&](const std::optional<std::string>&) { done = finished; });
  }
  // The done flag and the error as they stood together.
  TransferOutcome outcome() const {
    return error.with([&](const std::optional<std::string>& e) { return TransferOutcome{done.load(), e}; });
  }
  // Appends the outcome of one path.
  void add_detail(PathResult result) {
    details.with([&](std::vector<PathResult>& d) { d.push_back(std::move(result)); });
  }
  bool paused() const { return pause->load(); }
  // Wakes every waiter of the running notice (a worker has ended).
  void notify_worker_ended() {
    running_notice.send_modify([](std::uint64_t& ends) { ++ends; });
  }
};

// A fresh entry: flags clear, counters 0, a new owner token, rate sample now.
std::shared_ptr<TransferEntry> new_transfer_entry();

// The stop errors: code "error.fallback" with the detail "cancelled" / "paused".
core::AppError cancelled_error();
core::AppError paused_error();

// "cancelled" when the cancel flag is set, else "paused" when the pause flag is; else success.
core::Result<void> check_stop_flags(const TransferEntry& entry);

// Whether the error's detail, or else its code text, equals `text`: how
// workers, engines and the sync code tell the two stops from failures.
bool app_error_is(const core::AppError& error, std::string_view text);

}  // namespace pallex::sftp
