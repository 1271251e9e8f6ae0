/*
 * Keeps the process-wide list of owed removals in the order they were added, each under a number
 * from a counter that only rises. Every function holds the one mutex while it touches the list,
 * and the getters return copies. A caller can therefore work through the sets without the lock and
 * take each out by its number afterwards.
 */
#include "sftp/transfers/registry/partial_cleanups.hpp"

#include <algorithm>
#include <mutex>

namespace pallex::sftp {
namespace {

struct OwedList {
  std::mutex mutex;
  std::uint64_t next = 1;
  OwedCleanups sets;
};

OwedList& owed() {
  static auto* list = new OwedList;  // never destroyed: the flusher may read it at exit
  return *list;
}

}  // namespace

std::uint64_t add_owed_cleanup(PartialCleanup cleanup) {
  auto& l = owed();
  std::lock_guard lock(l.mutex);
  const std::uint64_t number = l.next++;
  l.sets.emplace_back(number, std::move(cleanup));
  return number;
}

OwedCleanups owed_cleanups() {
  auto& l = owed();
  std::lock_guard lock(l.mutex);
  return l.sets;
}

std::vector<PartialCleanup> owed_cleanup_records() {
  auto& l = owed();
  std::lock_guard lock(l.mutex);
  std::vector<PartialCleanup> out;
  out.reserve(l.sets.size());
  for (const auto& [number, cleanup] : l.sets) out.push_back(cleanup);
  return out;
}

void remove_owed_cleanup(std::uint64_t number) {
  auto& l = owed();
  std::lock_guard lock(l.mutex);
  std::erase_if(l.sets, [&](const auto& s) { return s.first == number; });
}

void replace_owed_cleanups(std::vector<PartialCleanup> cleanups) {
  auto& l = owed();
  std::lock_guard lock(l.mutex);
  l.sets.clear();
  // The counter is not reset, so restored sets get numbers not used before in this run, and a late
  // remove_owed_cleanup for a replaced set cannot take out a restored one.
  for (auto& c : cleanups) l.sets.emplace_back(l.next++, std::move(c));
}

}  // namespace pallex::sftp
