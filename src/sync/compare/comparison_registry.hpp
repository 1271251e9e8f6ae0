#pragma once
// Registered plans by plan id, for the apply to take once. Plans live in
// memory only. Each compare first drops the plans registered
// kComparisonLifetime ago or longer, then the oldest one when
// kMaxRegisteredComparisons or more remain, and then adds its own; a rule run
// adds its plan as it is and takes it again at once. One mutex, held only to
// find, insert or remove: entries that leave are destroyed outside it.

#include "sync/compare/compare_request.hpp"
#include "sync/compare/comparison.hpp"
#include "sync/compare/identity_compare.hpp"
#include "sync/scan/inventory.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pallex::sync {

struct ComparisonEntry {
  CompareRequest request;
  // A compare's plan: its actionable changes (what an apply may select), in plan order.
  PlannedChanges changes = std::make_shared<const std::vector<Change>>();
  // When it was registered.
  std::chrono::steady_clock::time_point created;
  // A compare's plan: the apply claims the roots and rescans both trees
  // before it writes, and goes on only when both scans are the compare's
  // own (their digests; the scans themselves are not kept, so the eight
  // plans a user may leave behind hold little more than their changes). A
  // rule run's plan: the run holds the claim and has just scanned.
  bool recheck_on_apply = true;
  InventoryDigest local_digest{}, remote_digest{};
  // A rule run's plan: both scans after exclusions, as classified.
  Inventory local_inventory;
  Inventory remote_inventory;
};

class ComparisonRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ComparisonRegistry(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
  ComparisonRegistry(const ComparisonRegistry&) = delete;

  // A compare's plan, registered now after the aging and the eviction.
  void register_compared(const std::string& plan_id, std::unique_ptr<ComparisonEntry> entry);
  // A plan inserted as it is (its `created` kept), without aging or
  // eviction; the entry it replaced, if any.
  std::unique_ptr<ComparisonEntry> register_comparison(const std::string& plan_id,
                                                       std::unique_ptr<ComparisonEntry> entry);
  // Removes the plan and hands it out: a plan is taken once.
  std::unique_ptr<ComparisonEntry> take_comparison(const std::string& plan_id);
  // Registered more than kComparisonLifetime ago (exactly that long is not yet too old).
  bool is_expired(const ComparisonEntry& entry) const;

  std::size_t size() const;
  Clock::time_point now() const { return now_(); }

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ComparisonEntry>> plans_;
};

// The process-wide registry, created on first use and kept until exit.
ComparisonRegistry& comparison_registry();

}  // namespace pallex::sync
