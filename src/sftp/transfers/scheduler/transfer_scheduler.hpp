#pragma once
// Admission and bandwidth for every transfer phase that touches a host. One
// process-wide record behind one mutex, held only for one pass's bookkeeping,
// never across a wait or while an entry lock is taken (an entry's presentation
// and TransferSpec are read before). Waits poll on the runtime's timers: admission
// every 40 ms, a throttled chunk checks the stop flags at least every 50 ms.
//
// Admission: a preview transfer takes the one preview slot; any other takes a
// counted slot while fewer than `globalConcurrency` are held in all and fewer
// than `hostConcurrency` by its host; in both cases its target key (one file
// target, or a phase marker and a root) must not be held by another. Rates:
// a global and a per-host next-send time; each grant is about 1/20 s of bytes
// at the smaller rate and pushes the times every transfer waits for.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/records/limits.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pallex::sftp {

// The ticket of an admitted phase; dropping it releases the slot.
class TransferSlot {
 public:
  TransferSlot(std::string host_key, std::string target_key, bool preview)
      : host_key_(std::move(host_key)), target_key_(std::move(target_key)), preview_(preview), held_(true) {}
  TransferSlot(TransferSlot&& o) noexcept
      : host_key_(std::move(o.host_key_)), target_key_(std::move(o.target_key_)), preview_(o.preview_),
        held_(std::exchange(o.held_, false)) {}
  TransferSlot& operator=(TransferSlot&&) = delete;
  TransferSlot(const TransferSlot&) = delete;
  ~TransferSlot() { release(); }

  // Gives the slot back now (also what the destructor does); later calls do nothing.
  void release();

  const std::string& host_key() const { return host_key_; }
  const std::string& target_key() const { return target_key_; }
  bool preview() const { return preview_; }

 private:
  std::string host_key_;
  std::string target_key_;
  bool preview_;
  bool held_;
};

// A target that one of several files moving at once under one slot writes:
// while it is held no other slot or claim takes the same target key. It counts
// against no limit (the slot it was claimed under does); dropping it lets the
// target go.
class TargetClaim {
 public:
  explicit TargetClaim(std::string target_key) : target_key_(std::move(target_key)), held_(true) {}
  TargetClaim(TargetClaim&& o) noexcept : target_key_(std::move(o.target_key_)), held_(std::exchange(o.held_, false)) {}
  TargetClaim& operator=(TargetClaim&&) = delete;
  TargetClaim(const TargetClaim&) = delete;
  ~TargetClaim() { release(); }

  void release();
  const std::string& target_key() const { return target_key_; }

 private:
  std::string target_key_;
  bool held_;
};

// The presentation's hostId; else the id of the host whose connection uses
// the TransferSpec's session; else the empty text (shared by every such transfer).
std::string transfer_host_key(const TransferEntry& entry);

// "<host key>:<path>" for a remote path, "local:<path>" for a local one.
std::string transfer_target_key(const std::string& host_key, std::string_view path, bool remote);

// Waits for a slot for `path`. The entry's queued flag is set while it waits;
// cancel and pause end the wait with "cancelled" / "paused".
core::Task<core::Result<TransferSlot>> admit_transfer(std::shared_ptr<TransferEntry> entry, std::string path,
                                                      bool remote);

// Waits until no other slot or claim holds the target key of `path` (on the
// side of `slot`'s host when `remote`), then claims it. Cancel and pause end
// the wait with "cancelled" / "paused".
core::Task<core::Result<TargetClaim>> claim_transfer_target(std::shared_ptr<TransferEntry> entry,
                                                            const TransferSlot& slot, std::string path, bool remote);

// Returns when the transfer may move `bytes` more under both rates; fails
// with "cancelled" / "paused" when a flag is set meanwhile.
core::Task<core::Result<void>> throttle_transfer(std::shared_ptr<TransferEntry> entry, std::uint64_t bytes);
// The same with the transfer's host key already known (an engine that throttles
// every request of a copy looks it up once).
core::Task<core::Result<void>> throttle_transfer(std::shared_ptr<TransferEntry> entry, std::uint64_t bytes,
                                                 std::string host_key);

// One bookkeeping pass of the throttle, for `host_key` at `now`: how many
// bytes are granted (0 while the rates' next-send time lies ahead, or with
// both rates 0 all of `remaining`) and until when the caller waits.
struct ThrottleGrant {
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point wait_until{};
};
ThrottleGrant throttle_pass(const std::string& host_key, std::uint64_t remaining, std::chrono::steady_clock::time_point now);

// Checks and installs new limits: "concurrency limits must be global 1–32 and
// per host 1–16", "rate limit is too large". The rate clocks restart; held
// slots stay held.
core::Result<void> apply_transfer_limits(const Limits& limits);
Limits current_transfer_limits();

// What the scheduler holds now, for tests and diagnostics.
struct SchedulerLoad {
  std::uint64_t counted_slots = 0;
  bool preview_busy = false;
  std::size_t active_keys = 0;
};
SchedulerLoad scheduler_load();

}  // namespace pallex::sftp
