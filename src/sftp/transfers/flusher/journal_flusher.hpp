#pragma once
// The journal flusher: one long-lived task that every 750 ms saves
// transfers.json, samples each transfer's speed, refreshes the summaries of
// running transfers, and restarts the transfers a lost connection left
// waiting once their host's file session is online again. It is started after
// a usable journal load and stopped (then the journal saved once more) at exit.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

// Starts transfers again from their recorded TransferSpecs (the workers'
// restart), all that one pass resumes at once; a result for each id, in order.
// Until one is installed, waiting transfers stay waiting.
using TransferRestarter = std::function<std::vector<core::Result<void>>(const std::vector<std::string>& ids)>;
void set_transfer_restarter(TransferRestarter restarter);

// What the flusher remembers between passes: the save failure it reported
// last, so each distinct failure is sent once on "transfers://persistence-error";
// and the most transfers that ran at once since freed memory last went back.
struct FlusherMemory {
  std::optional<std::string> reported_failure;
  std::size_t running_high = 0;
};

// One pass: the save, then each registered transfer (speed, summary, resume);
// and once half of the most that ran at once have ended (or all), what their
// runs freed goes back to the system (the heaps keep a little).
core::Task<void> run_flusher_pass(FlusherMemory& memory);

// The speed step of a pass: at least 0.5 s after the last sample the speed
// becomes 0.4 x the old + 0.6 x the new bytes per second while the transfer
// runs unpaused, else 0; sooner nothing changes.
void sample_transfer_speed(TransferEntry& entry, std::chrono::steady_clock::time_point now);

// Starts the flusher (once; later calls do nothing).
void start_journal_flusher();
// Stops it and waits for its pass to end (a started one only), then saves once more.
void stop_journal_flusher();

}  // namespace pallex::sftp
