/*
 * Keeps compare plans in a map under one mutex until they are taken or newer compares push them
 * out. Entries come and go as unique_ptr, so a plan has one owner: the registry or whoever took
 * it.
 */
#include "sync/compare/comparison_registry.hpp"

#include "sync/limits.hpp"

#include <algorithm>

namespace pallex::sync {

void ComparisonRegistry::register_compared(const std::string& plan_id, std::unique_ptr<ComparisonEntry> entry) {
  std::vector<std::unique_ptr<ComparisonEntry>> gone;
  {
    std::lock_guard lock(mutex_);
    // The clock runs under the mutex, so it must not call back into this registry.
    const auto now = now_();
    entry->created = now;
    for (auto it = plans_.begin(); it != plans_.end();) {
      if (now - it->second->created >= kComparisonLifetime) {
        gone.push_back(std::move(it->second));
        it = plans_.erase(it);
      } else {
        ++it;
      }
    }
    // At most one plan is evicted: with the registry at its limit, one leaves and one arrives, and
    // the count stays the same.
    if (plans_.size() >= kMaxRegisteredComparisons) {
      const auto oldest = std::min_element(plans_.begin(), plans_.end(), [](const auto& a, const auto& b) {
        return a.second->created < b.second->created;
      });
      gone.push_back(std::move(oldest->second));
      plans_.erase(oldest);
    }
    auto& slot = plans_[plan_id];
    gone.push_back(std::move(slot));
    slot = std::move(entry);
  }
}

std::unique_ptr<ComparisonEntry> ComparisonRegistry::register_comparison(const std::string& plan_id,
                                                                         std::unique_ptr<ComparisonEntry> entry) {
  std::lock_guard lock(mutex_);
  auto& slot = plans_[plan_id];
  return std::exchange(slot, std::move(entry));
}

std::unique_ptr<ComparisonEntry> ComparisonRegistry::take_comparison(const std::string& plan_id) {
  std::lock_guard lock(mutex_);
  const auto it = plans_.find(plan_id);
  if (it == plans_.end()) return nullptr;
  auto entry = std::move(it->second);
  plans_.erase(it);
  return entry;
}

// take_comparison does not look at the age, so a caller that wants the limit must ask here.
bool ComparisonRegistry::is_expired(const ComparisonEntry& entry) const {
  return now_() - entry.created > kComparisonLifetime;
}

std::size_t ComparisonRegistry::size() const {
  std::lock_guard lock(mutex_);
  return plans_.size();
}

ComparisonRegistry& comparison_registry() {
  // Never deleted, so code that runs during static destruction can still use it.
  static auto* registry = new ComparisonRegistry();
  return *registry;
}

}  // namespace pallex::sync
