#pragma once
// Path-scope claims keep transfers apart from compares and sync runs: every
// transfer claims its local and remote paths as shared, every compare and
// sync apply claims its two roots as exclusive. Two claims conflict when at
// least one is exclusive and their local paths overlap, or their remote paths
// overlap and they name the same session or the new claim names the held
// claim's host. Two shared claims never conflict. The test and the insertion
// happen under one hold of the registry's lock; waiters poll every 40 ms.

#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::sftp {

struct ScopeClaim {
  std::string session_id;
  std::string local_path;   // '\' made '/', lower-cased, normalised
  std::string remote_path;  // normalised, case kept
  std::optional<std::string> host_id;

  friend bool operator==(const ScopeClaim&, const ScopeClaim&) = default;
};

// Drops "" and "." parts, lets ".." remove the part before it (or vanish at
// the top) and joins the rest with '/': no leading or trailing '/', and the
// root (/ or "") is the empty text.
std::string normalize_scope_path(std::string_view path);

// True when either is empty, they are equal, or one is the other followed by '/' and more.
bool scope_paths_overlap(std::string_view a, std::string_view b);

ScopeClaim build_scope_claim(std::string session_id, std::optional<std::string> host_id, std::string_view local_path,
                             std::string_view remote_path);

// Holds one claim; dropping it removes the claim.
class ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::uint64_t id) : id_(id) {}
  ScopeGuard(ScopeGuard&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)) {}
  ScopeGuard& operator=(ScopeGuard&& o) noexcept;
  ScopeGuard(const ScopeGuard&) = delete;
  ~ScopeGuard() { release(); }

  bool holds() const { return id_.has_value(); }
  void release();

 private:
  std::optional<std::uint64_t> id_;
};

// Stores the claim when no held claim conflicts; nothing otherwise (and nothing stored).
std::optional<ScopeGuard> try_claim_scope(const ScopeClaim& claim, bool exclusive);

// Waits for a shared claim; "cancelled" / "paused" when the entry's flags stop the wait.
core::Task<core::Result<ScopeGuard>> acquire_shared_scope(ScopeClaim claim, std::shared_ptr<TransferEntry> entry);

// Waits for an exclusive claim; "sftp.sync_cancelled" (no detail) when the
// operation is cancelled. `on_wait`, when given, is called once, as soon as
// the claim has to wait.
core::Task<core::Result<ScopeGuard>> acquire_exclusive_scope(ScopeClaim claim, core::CancelFlag cancel,
                                                             std::function<void()> on_wait = {});

// How many claims are held, for tests.
std::size_t held_scope_claims();

}  // namespace pallex::sftp
